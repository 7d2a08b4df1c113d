// The page's host object, run before the page's own scripts: in the program's window, and in a
// browser when tools/ui_host serves the page. The object is the same in both; only the way to
// the host differs (the window's message channel, or HTTP to ui_host).
//
// window.kestrel:
//   core.invoke(cmd, args)      a named command, or a host operation "plugin:<group>|<op>";
//                               resolves with its value (null when it has none), rejects with
//                               its failure text (a string)
//   core.convertFileSrc(path)   the URL under which the host serves a local file of the preview
//                               folder
//   core.previewFrameUrl(id, step)  the URL of a preview picture as bytes: of the movie whose
//                               load_preview answered `id`; step "current", "next" or a frame
//                               number (see src/app/preview_frame_route.h)
//   dialog.open(options)        native open dialog ({multiple, directory, defaultPath, filters});
//                               resolves with a path, a list of paths, or null when cancelled (a
//                               browser has no native dialog: always null; a test replaces it)
//   dialog.save(options)        native save dialog; a path or null
//   dialog.message(text), dialog.ask(text), dialog.confirm(text)
//   event.listen(name, handler) resolves with a function that ends the subscription; the handler
//                               receives {event, id, payload}
//   event.emit(name, payload)   delivers to every listener of the page
//   event.names                 the window's drag-and-drop event names
//   shell.open(url)             a mailto:, tel:, http: or https: address, with the system (in a
//                               browser, a new tab)
//   app.getName(), app.getVersion(), app.getIdentifier()
//   window.setTitle(title)      refused: the page may not change its window
// window.alert shows its text in a message box and returns at once; window.confirm answers a
// promise of a boolean.
(() => {
  'use strict';

  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.kestrel;

  // The program's window: every call travels over the message channel.
  function windowHost() {
    // Given to this top frame only: the host hears no message without it, so a frame of another
    // origin inside the page cannot call commands through the channel.
    const token = '@CHANNEL_TOKEN@';
    const invoke = async (cmd, args) => {
      const message = JSON.stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
      const envelope = JSON.parse(await channel.postMessage(message));
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    };
    const plugin = (op, args) => invoke('plugin:' + op, args);
    return {
      invoke,
      // Local files come from the program's loopback server (its media elements play only HTTP
      // addresses), or the local-file scheme when that server could not start.
      convertFileSrc: (path) => '@LOCAL_FILES@/' + encodeURIComponent(String(path)),
      previewFrameUrl: (id, step) => 'kestrel-asset://localhost/preview-frame/'
        + encodeURIComponent(String(id)) + '/' + encodeURIComponent(String(step)),
      dialog: {
        open: (options) => plugin('dialog|open', { options: options || {} }),
        save: (options) => plugin('dialog|save', { options: options || {} }),
        message: (text) => plugin('dialog|message', { message: String(text) }),
        ask: (text) => plugin('dialog|ask', { message: String(text) }),
        confirm: (text) => plugin('dialog|confirm', { message: String(text) }),
      },
      shellOpen: (url) => plugin('shell|open', { path: String(url) }),
      app: {
        getName: () => plugin('app|name'),
        getVersion: () => plugin('app|version'),
        getIdentifier: () => plugin('app|identifier'),
      },
      setTitle: (title) => plugin('window|set_title', { title: String(title) }),
    };
  }

  // A browser on tools/ui_host: commands over HTTP; the browser's own prompts stand in for the
  // native dialogs, and the host operations answer here as the window's would.
  function browserHost() {
    const nativeAlert = window.alert.bind(window);
    const nativeConfirm = window.confirm.bind(window);
    const later = (f) => new Promise((resolve) => setTimeout(() => resolve(f()), 0));
    const shellTarget = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/;
    const invoke = async (cmd, args) => {
      const response = await fetch('/__host/invoke/' + encodeURIComponent(String(cmd)), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: args === undefined ? '' : JSON.stringify(args),
      });
      let envelope;
      try {
        envelope = await response.json();
      } catch (e) {
        throw `Host answered ${response.status} without a command reply`;
      }
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    };
    return {
      invoke,
      convertFileSrc: (path) => window.location.origin + '/__host/asset?' + encodeURIComponent(path),
      previewFrameUrl: (id, step) => window.location.origin + '/__host/preview-frame/'
        + encodeURIComponent(String(id)) + '/' + encodeURIComponent(String(step)),
      dialog: {
        open: () => Promise.resolve(null),
        save: () => Promise.resolve(null),
        message: (text) => later(() => { nativeAlert(String(text)); }),
        ask: (text) => later(() => nativeConfirm(String(text))),
        confirm: (text) => later(() => nativeConfirm(String(text))),
      },
      shellOpen: (url) => {
        if (typeof url !== 'string' || !shellTarget.test(url)) return Promise.reject(`Invalid shell target: ${url}`);
        window.open(url, '_blank', 'noopener');
        return Promise.resolve();
      },
      app: {
        getName: () => Promise.resolve('Tarnwick SWF Converter'),
        getVersion: () => Promise.resolve('1.0.0'),
        getIdentifier: () => Promise.resolve('com.kestrel.app'),
      },
      setTitle: () => Promise.reject('Command plugin:window|set_title not allowed by ACL'),
    };
  }

  const host = channel ? windowHost() : browserHost();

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

  window.kestrel = {
    core: { invoke: host.invoke, convertFileSrc: host.convertFileSrc, previewFrameUrl: host.previewFrameUrl },
    dialog: host.dialog,
    event: {
      listen,
      emit,
      names: {
        dragEnter: 'window:drag-enter',
        dragOver: 'window:drag-over',
        drop: 'window:drag-drop',
        dragLeave: 'window:drag-leave',
      },
    },
    shell: { open: host.shellOpen },
    app: host.app,
    window: { setTitle: host.setTitle },
  };

  window.alert = (text) => { host.dialog.message(text).catch(() => {}); };
  window.confirm = (text) => host.dialog.confirm(text);

  // Links that would open a new window go to the system's handler instead.
  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link) return;
    const href = link.getAttribute('href') || '';
    if (link.target === '_blank' && /^(https?:\/\/|mailto:|tel:)/.test(href)) {
      event.preventDefault();
      host.shellOpen(href).catch(() => {});
    }
  }, true);
})();
