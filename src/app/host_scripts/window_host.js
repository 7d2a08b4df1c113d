// The page's host object in the program's window, run before the page's own scripts.
//
// window.kestrel:
//   core.invoke(cmd, args)      a named command, or a host operation "plugin:<group>|<op>";
//                               resolves with its value (null when it has none), rejects with
//                               its failure text (a string)
//   core.convertFileSrc(path)   the URL under which the host serves a local file of the preview
//                               folder
//   dialog.open(options)        native open dialog ({multiple, directory, defaultPath, filters});
//                               resolves with a path, a list of paths, or null when cancelled
//   dialog.save(options)        native save dialog; a path or null
//   dialog.message(text), dialog.ask(text), dialog.confirm(text)
//   event.listen(name, handler) resolves with a function that ends the subscription; the handler
//                               receives {event, id, payload}
//   event.emit(name, payload)   delivers to every listener of the page
//   event.names                 the window's drag-and-drop event names
//   shell.open(url)             a mailto:, tel:, http: or https: address, with the system
//   app.getName(), app.getVersion(), app.getIdentifier()
//   window.setTitle(title)      refused: the page may not change its window
// window.alert shows its text in a message box and returns at once; window.confirm answers a
// promise of a boolean.
(() => {
  'use strict';
  if (window.kestrel) return;

  const channel = window.webkit.messageHandlers.kestrel;
  // Given to this top frame only: the host hears no message without it, so a frame of another
  // origin inside the page cannot call commands through the channel.
  const token = '@CHANNEL_TOKEN@';

  async function invoke(cmd, args) {
    const message = JSON.stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
    const envelope = JSON.parse(await channel.postMessage(message));
    if (envelope.ok) return envelope.value;
    throw envelope.error;
  }

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextListenerId = 1;

  function listen(name, handler) {
    const id = nextListenerId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    });
  }

  function deliver(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    for (const [id, handler] of [...set]) {
      try {
        const result = handler({ event: name, id, payload });
        if (result && typeof result.catch === 'function') result.catch((e) => console.error(e));
      } catch (e) {
        console.error(e);
      }
    }
  }

  function emit(name, payload) {
    deliver(name, payload);
    return Promise.resolve();
  }

  // The host's own events (the window's drag and drop) arrive here.
  Object.defineProperty(window, '__kestrelDeliver', { value: deliver });

  const plugin = (op, args) => invoke('plugin:' + op, args);
  const shellOpen = (url) => plugin('shell|open', { path: String(url) });

  window.kestrel = Object.freeze({
    core: Object.freeze({
      invoke,
      convertFileSrc: (path) => 'kestrel-asset://localhost/' + encodeURIComponent(String(path)),
    }),
    dialog: Object.freeze({
      open: (options) => plugin('dialog|open', { options: options || {} }),
      save: (options) => plugin('dialog|save', { options: options || {} }),
      message: (text) => plugin('dialog|message', { message: String(text) }),
      ask: (text) => plugin('dialog|ask', { message: String(text) }),
      confirm: (text) => plugin('dialog|confirm', { message: String(text) }),
    }),
    event: Object.freeze({
      listen,
      emit,
      names: Object.freeze({
        dragEnter: 'window:drag-enter',
        dragOver: 'window:drag-over',
        drop: 'window:drag-drop',
        dragLeave: 'window:drag-leave',
      }),
    }),
    shell: Object.freeze({ open: shellOpen }),
    app: Object.freeze({
      getName: () => plugin('app|name'),
      getVersion: () => plugin('app|version'),
      getIdentifier: () => plugin('app|identifier'),
    }),
    window: Object.freeze({
      setTitle: (title) => plugin('window|set_title', { title: String(title) }),
    }),
  });

  window.alert = (text) => { plugin('dialog|message', { message: String(text) }).catch(() => {}); };
  window.confirm = (text) => plugin('dialog|confirm', { message: String(text) });

  // Links that would open a new window go to the system's handler instead.
  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link) return;
    const href = link.getAttribute('href') || '';
    if (link.target === '_blank' && /^(https?:\/\/|mailto:|tel:)/.test(href)) {
      event.preventDefault();
      shellOpen(href).catch(() => {});
    }
  }, true);
})();
