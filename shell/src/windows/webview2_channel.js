// The page script's message channels on WebView2, where the only way out of a page is
// chrome.webview's string messages. The page script speaks to two message handlers, "murla"
// (requests that are answered) and "murlaOpenUrl" (addresses for the URL opener); this script
// gives it both for the moment it starts, and the program removes them again right after.
//
//   to the program:   "i<id>:<request JSON>"   a request
//                     "o<url>"                 an address to open
//   from the program: "<id>:<reply>"           the answer to request <id>
(() => {
  'use strict';

  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;

  let next = 1;
  const pending = new Map();

  webview.addEventListener('message', (event) => {
    const text = String(event.data);
    const colon = text.indexOf(':');
    if (colon < 1) return;
    const id = Number(text.slice(0, colon));
    const resolve = pending.get(id);
    if (!resolve) return;
    pending.delete(id);
    resolve(text.slice(colon + 1));
  });

  const requests = {
    postMessage(request) {
      return new Promise((resolve) => {
        const id = next++;
        pending.set(id, resolve);
        webview.postMessage('i' + id + ':' + String(request));
      });
    },
  };

  const opener = {
    postMessage(url) {
      webview.postMessage('o' + String(url));
    },
  };

  Object.defineProperty(window, 'webkit', {
    value: { messageHandlers: { murla: requests, murlaOpenUrl: opener } },
    configurable: true,
  });
})();
