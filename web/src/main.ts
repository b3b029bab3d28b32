import { createApp } from 'vue';
import App from './App.vue';
import { router } from './router';
import './style.css';
import './theme.css';
import { applyTheme, followOtherWindows } from './theme';

applyTheme();
followOtherWindows();

createApp(App).use(router).mount('#app');
