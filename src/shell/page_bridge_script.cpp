/*
 * Fills the launch's channel token and dialog mark into a fixed script for the app's main frame.
 * The script sends each page call as JSON carrying the token and a fresh call id, parks its
 * promise in a pending map, and settles it once when the shell runs __velmoraShellAnswer with that
 * same token and id. Call ids start at one plus 1024 times a random 32-bit value, e.g. 5121 for 5.
 * Events reach the callbacks the page registered by number, skipping listeners it marked removed.
 * For a cover, it posts the given serial after three animation frames drawn while the document is
 * visible.
 */
#include "shell/page_bridge_script.h"

#include <string_view>
#include <utility>

namespace velmora {

namespace {

// @TOKEN@ is replaced by a random token of this launch. It lives only in this closure of the
// main frame, and the native side refuses channel messages without it, so other frames
// cannot call commands even though the message handler is visible to them. @MARK@, another one,
// goes before the text of every alert and confirmation of this frame: the shell shows only
// dialogs that carry it, so no other frame's script (a document's in the PDF viewer) can raise
// a dialog that looks like the program's own.
constexpr const char* kScript = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__VELMORA_SHELL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.velmora;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var token = '@TOKEN@';
  var mark = '@MARK@';
  var callbacks = new Map();
  var removed = new Set();
  var nextCallback = 1;
  // Calls waiting for their answer, by call id; the shell settles each one exactly once by
  // running __velmoraShellAnswer in this page.
  var pending = new Map();
  // Each page starts its call ids at a random point, so that an answer meant for a page that was
  // replaced meanwhile cannot settle a fresh call of the new page.
  var nextCall = 1 + crypto.getRandomValues(new Uint32Array(1))[0] * 1024;

  function errorText(e) {
    if (typeof e === 'string') return e;
    return String((e && e.message) || e);
  }

  function invoke(cmd, args) {
    if (args === undefined) args = {};
    var id = nextCall++;
    var message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message = JSON.stringify({ token: token, id: id, cmd: String(cmd), bytes: true });
      } else {
        message = JSON.stringify({ token: token, id: id, cmd: String(cmd), args: args });
      }
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(message);
      } catch (e) {
        pending.delete(id);
        reject(errorText(e));
      }
    });
  }

  function answer(key, id, text) {
    if (key !== token) return;
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    var reply;
    try {
      reply = JSON.parse(text);
    } catch (e) {
      call.reject('malformed answer: ' + errorText(e));
      return;
    }
    if (reply.ok) call.resolve(reply.value);
    else call.reject(reply.error);
  }

  function registerCallback(fn) {
    var id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function unregisterListener(event, eventId) {
    removed.add(event + '\u0000' + eventId);
  }

  function deliver(handler, message) {
    if (removed.has(message.event + '\u0000' + message.id)) return;
    var fn = callbacks.get(handler);
    if (fn) fn(message);
  }

  function ownDialog(show) {
    return function (message) {
      return show.call(window, mark + (arguments.length ? String(message) : ''));
    };
  }

  // The shell covers the web view when it locks while the window is hidden, and lifts the cover
  // once this page has drawn a few frames with the window shown again: frames are drawn only
  // while the page is visible, and the page drew its lock screen before the first of them.
  var framesBeforeUncover = 3;
  function covered(key, serial) {
    if (key !== token) return;
    var afterFrames = function () {
      var left = framesBeforeUncover;
      var step = function () {
        left -= 1;
        if (left > 0) requestAnimationFrame(step);
        else post(JSON.stringify({ token: token, drawn: serial }));
      };
      requestAnimationFrame(step);
    };
    if (document.visibilityState === 'visible') {
      afterFrames();
      return;
    }
    var shown = function () {
      if (document.visibilityState !== 'visible') return;
      document.removeEventListener('visibilitychange', shown);
      afterFrames();
    };
    document.addEventListener('visibilitychange', shown);
  }

  // Writable, so that the page's own code may wrap them again; whatever it puts there still
  // reaches the shell's dialog only through these wrappers, since nothing else holds the mark.
  [['alert', window.alert], ['confirm', window.confirm]].forEach(function (entry) {
    Object.defineProperty(window, entry[0], {
      value: ownDialog(entry[1]),
      writable: true,
      configurable: false,
      enumerable: true,
    });
  });
  Object.defineProperty(window, '__velmoraShellCovered', {
    value: covered,
    writable: false,
    configurable: false,
    enumerable: false,
  });
  Object.defineProperty(window, '__VELMORA_SHELL__', {
    value: Object.freeze({
      invoke: invoke,
      registerCallback: registerCallback,
      unregisterCallback: unregisterCallback,
      unregisterListener: unregisterListener,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  Object.defineProperty(window, '__velmoraShellAnswer', {
    value: answer,
    writable: false,
    configurable: false,
    enumerable: false,
  });
  Object.defineProperty(window, '__velmoraShellDeliver', {
    value: deliver,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

}  // namespace

// Both placeholders occur exactly once in the template, so replacing the first match fills each.
// The values land verbatim inside single-quoted JavaScript literals, so they must hold no quote,
// backslash or line break.
std::string page_bridge_script(const std::string& token, const std::string& dialog_mark) {
  // Beyond posting, the token guards __velmoraShellAnswer and __velmoraShellCovered, which ignore
  // any other key. The mark is prefixed to every alert and confirm text of this frame; a call with
  // no argument shows the mark alone. Arguments that JSON cannot encode reject the call without
  // posting anything.
  std::string s = kScript;
  // The pairs hold references to token and mark, so neither is copied; the token is filled before
  // the mark.
  for (auto [key, value] : {std::pair<std::string_view, const std::string&>{"@TOKEN@", token}, {"@MARK@", dialog_mark}}) {
    // find gives the placeholder's offset and replace swaps exactly key.size() characters, so the
    // rest of the text, including the other placeholder, stays in place.
    s.replace(s.find(key), key.size(), value);
  }
  // The script returns early when __VELMORA_SHELL__ already exists and defines its properties as
  // non-configurable, so injecting it twice into the same frame changes nothing.
  return s;
}

}  // namespace velmora
