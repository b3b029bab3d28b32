import { createApp } from 'vue';
import App from './App.vue';
import { vDialog } from './dialog';
import { router } from './router';
import './style.css';
import './theme.css';
import { applyTheme, followOtherWindows } from './theme';

applyTheme();
followOtherWindows();

createApp(App).use(router).directive('dialog', vDialog).mount('#app');
