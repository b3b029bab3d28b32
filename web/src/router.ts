import { createRouter, createWebHistory } from 'vue-router';
import { notePage } from './page_context';
// The screen list is the first page; every other page, with the chart and
// editor code only it needs, is fetched when it is first opened.
import ScreenListView from './views/ScreenListView.vue';
import UnavailableView from './views/UnavailableView.vue';

export const router = createRouter({
  history: createWebHistory(),
  routes: [
    { path: '/', component: ScreenListView },
    { path: '/screens', component: ScreenListView },
    { path: '/screens/:id', component: () => import('./views/ScreenView.vue'), props: true },
    { path: '/alarms', component: () => import('./views/AlarmsView.vue') },
    { path: '/tags', component: () => import('./views/TagsView.vue') },
    { path: '/history', component: () => import('./views/HistoryView.vue') },
    { path: '/oee', component: () => import('./views/OeeView.vue') },
    { path: '/overview', component: ScreenListView },
    { path: '/plugins', component: () => import('./views/PluginsView.vue') },
    { path: '/plugins/:id', component: () => import('./views/PluginPageView.vue'), props: true },
    { path: '/ai', component: () => import('./views/ChatView.vue') },
    { path: '/settings', component: () => import('./views/SettingsView.vue') },
    { path: '/:rest(.*)*', component: UnavailableView, props: { feature: '', missing: true } },
  ],
});

router.afterEach((to) => notePage(to));
