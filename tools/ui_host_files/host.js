// The page's host object for a page served by tools/ui_host, so the front end runs in a browser
// as it does in the program's window. Loaded before the page's own scripts.
//
// window.kestrel:
//   core.invoke(cmd, args)      a named command; resolves with its value (null when it has none),
//                               rejects with its failure text (a string)
//   core.convertFileSrc(path)   the URL under which the host serves a local file of the preview
//                               folder
//   dialog.open(options)        native open dialog ({multiple, directory, defaultPath, filters});
//                               no native dialog exists in a browser, so it answers null
//                               (cancelled); a test replaces it to answer paths
//   dialog.save(options)        likewise null
//   dialog.message(text), dialog.ask(text), dialog.confirm(text)
//   event.listen(name, handler) resolves with a function that ends the subscription; the handler
//                               receives {event, id, payload}
//   event.emit(name, payload)   delivers to every listener of the page
//   shell.open(url)             a mailto:, tel:, http: or https: address, in a new browser tab
//   app.getName(), app.getVersion(), app.getIdentifier()
//   window.setTitle(title)      refused, as the window refuses it
// The window's file drops arrive as the events named in kestrel.event.names.
// window.alert shows its text and returns at once; window.confirm answers a promise of a boolean.
(() => {
  'use strict';

  const notAllowed = (op) => Promise.reject(`Command plugin:${op} not allowed by ACL`);
  const nativeAlert = window.alert.bind(window);
  const nativeConfirm = window.confirm.bind(window);
  const later = (f) => new Promise((resolve) => setTimeout(() => resolve(f()), 0));

  async function invoke(cmd, args) {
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

  function emit(name, payload) {
    const set = listeners.get(name);
    if (set) for (const [id, handler] of [...set]) handler({ event: name, id, payload });
    return Promise.resolve();
  }

  const shellTarget = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/;
  function shellOpen(url) {
    if (typeof url !== 'string' || !shellTarget.test(url)) return Promise.reject(`Invalid shell target: ${url}`);
    window.open(url, '_blank', 'noopener');
    return Promise.resolve();
  }

  window.kestrel = {
    core: {
      invoke,
      convertFileSrc: (path) => window.location.origin + '/__host/asset?' + encodeURIComponent(path),
    },
    dialog: {
      open: () => Promise.resolve(null),
      save: () => Promise.resolve(null),
      message: (text) => later(() => { nativeAlert(String(text)); }),
      ask: (text) => later(() => nativeConfirm(String(text))),
      confirm: (text) => later(() => nativeConfirm(String(text))),
    },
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
    shell: { open: shellOpen },
    app: {
      getName: () => Promise.resolve('Tarnwick SWF Converter'),
      getVersion: () => Promise.resolve('1.0.0'),
      getIdentifier: () => Promise.resolve('com.kestrel.app'),
    },
    window: {
      setTitle: () => notAllowed('window|set_title'),
    },
  };

  window.alert = (text) => { setTimeout(() => nativeAlert(String(text)), 0); };
  window.confirm = (text) => later(() => nativeConfirm(String(text)));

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
