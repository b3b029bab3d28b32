// A drawing's view fitted to its host element. It follows the host's size
// until the operator pans or zooms (`release`); `fit` fits it again.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue';
import { fitView, type View } from '../rules/drawing';

// `minScale`: the smallest scale a fit may choose (a view that can pan).
export function useFittedView(host: Ref<HTMLElement | null>, stage: () => { width: number; height: number }, minScale = 0) {
  const view = ref<View>({ scale: 1, tx: 0, ty: 0 });
  let fitted = true;
  let observer: ResizeObserver | null = null;

  function fit() {
    const el = host.value;
    if (!el) return;
    view.value = fitView(stage(), { width: el.clientWidth, height: el.clientHeight }, undefined, minScale);
    fitted = true;
  }

  onMounted(() => {
    fit();
    observer = new ResizeObserver(() => {
      if (fitted) fit();
    });
    if (host.value) observer.observe(host.value);
  });
  onBeforeUnmount(() => observer?.disconnect());

  return {
    view,
    fit,
    release: () => {
      fitted = false;
    },
  };
}
