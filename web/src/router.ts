import { createRouter, createWebHistory } from 'vue-router';
import { notePage } from './page_context';
import AlarmsView from './views/AlarmsView.vue';
import ChatView from './views/ChatView.vue';
import HistoryView from './views/HistoryView.vue';
import OeeView from './views/OeeView.vue';
import PluginPageView from './views/PluginPageView.vue';
import PluginsView from './views/PluginsView.vue';
import ScreenListView from './views/ScreenListView.vue';
import ScreenView from './views/ScreenView.vue';
import SettingsView from './views/SettingsView.vue';
import TagsView from './views/TagsView.vue';
import UnavailableView from './views/UnavailableView.vue';

export const router = createRouter({
  history: createWebHistory(),
  routes: [
    { path: '/', component: ScreenListView },
    { path: '/screens', component: ScreenListView },
    { path: '/screens/:id', component: ScreenView, props: true },
    { path: '/alarms', component: AlarmsView },
    { path: '/tags', component: TagsView },
    { path: '/history', component: HistoryView },
    { path: '/oee', component: OeeView },
    { path: '/overview', component: ScreenListView },
    { path: '/plugins', component: PluginsView },
    { path: '/plugins/:id', component: PluginPageView, props: true },
    { path: '/ai', component: ChatView },
    { path: '/settings', component: SettingsView },
    { path: '/:rest(.*)*', component: UnavailableView, props: { feature: '', missing: true } },
  ],
});

router.afterEach((to) => notePage(to));
