// The program's script interface, injected into every page before the page's own scripts run.
//
//   window.murla.label                 the window's label
//   window.murla.invoke(command, args) Promise of the command's JSON result; rejects with the
//                                      error text (a string)
//   window.murla.listen(event, cb)     Promise of a function that stops listening; cb(payload)
//
// The shell sets window.__murlaBridgeConfig ({label, urlOpener}) just before this script.
(() => {
  'use strict';

  const config = window.__murlaBridgeConfig || {};
  delete window.__murlaBridgeConfig;

  const handlers = (window.webkit && window.webkit.messageHandlers) || {};
  const channel = handlers.murla;
  const opener = handlers.murlaOpenUrl;

  // Replies are text: "1" and the result's JSON, or "0" and the error text.
  function fromReply(reply) {
    const text = String(reply);
    if (text[0] === '1') return JSON.parse(text.slice(1));
    throw text.slice(1);
  }

  function channelFailed(error) {
    throw error instanceof Error ? error.message : String(error);
  }

  function invoke(command, args = {}) {
    if (!channel) return Promise.reject('the program cannot be reached from this page');
    let request;
    try {
      request = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(error instanceof Error ? error.message : String(error));
    }
    return channel.postMessage(request).then(fromReply, channelFailed);
  }

  const listeners = new Map();

  function listen(event, callback) {
    const name = String(event);
    let callbacks = listeners.get(name);
    if (!callbacks) {
      callbacks = new Set();
      listeners.set(name, callbacks);
    }
    // A wrapper of its own, so the same callback listened twice is unlistened one at a time.
    const entry = (payload) => callback(payload);
    callbacks.add(entry);
    return Promise.resolve(() => {
      callbacks.delete(entry);
    });
  }

  // Called by the program for every event; the payload arrives as JSON text.
  function dispatch(event, payloadText) {
    const callbacks = listeners.get(event);
    if (!callbacks || callbacks.size === 0) return;
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch (error) {
      console.error('murla: event', event, 'carries no JSON:', error);
      return;
    }
    for (const callback of Array.from(callbacks)) {
      try {
        callback(payload);
      } catch (error) {
        // One failing listener must not keep the others from the event.
        setTimeout(() => {
          throw error;
        });
      }
    }
  }

  Object.defineProperty(window, '__murla_dispatch__', { value: dispatch });
  Object.defineProperty(window, 'murla', {
    value: Object.freeze({ label: String(config.label || ''), invoke, listen }),
    enumerable: true,
  });

  if (!config.urlOpener || !opener) return;

  const OPENABLE = ['http:', 'https:', 'mailto:', 'tel:'];

  // Links that would open a new window, or that are Ctrl- or Shift-clicked, go to the desktop's
  // default handler; every other click is the page's.
  window.addEventListener('click', (event) => {
    if (event.button !== 0 || event.defaultPrevented || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!link || !link.href) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let protocol;
    try {
      protocol = new URL(link.href).protocol;
    } catch {
      return;
    }
    if (!OPENABLE.includes(protocol)) return;
    event.preventDefault();
    opener.postMessage(link.href);
  });
})();
