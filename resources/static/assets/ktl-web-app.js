// Stand-in for the web interface: reads the configuration the page carries,
// opens the event websocket and lists what arrives.
(function () {
  'use strict';

  function readConfig() {
    var meta = document.querySelector('meta[name="kestrelle/config/environment"]');
    if (!meta || !meta.content) return {};
    try {
      return JSON.parse(decodeURIComponent(meta.content.replace(/\+/g, ' ')));
    } catch (e) {
      return {};
    }
  }

  var status = document.getElementById('status');
  var events = document.getElementById('events');

  function show(state) {
    status.textContent = state;
    document.body.setAttribute('data-websocket', state);
  }

  var config = readConfig();
  var scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
  var socket = new WebSocket(scheme + window.location.host + '/websocket');
  show('connecting');
  socket.onopen = function () { show('open'); };
  socket.onclose = function () { show('closed'); };
  socket.onerror = function () { show('error'); };
  socket.onmessage = function (message) {
    var item = document.createElement('li');
    item.textContent = String(message.data).trim();
    events.appendChild(item);
  };

  window.kestrelle = { config: config, socket: socket };
})();
