// Behaviour of the network, messages and tools pages and of the result pop-up (no inline
// scripts: the pages' Content Security Policy forbids them).
(function () {
  "use strict";

  var POPUP_FEATURES = "width=560,height=640";

  function onReady(fn) {
    if (document.readyState !== "loading") fn();
    else document.addEventListener("DOMContentLoaded", fn);
  }

  onReady(function () {
    // Forms whose result shows in a pop-up: the form names the window in its target; opening
    // it first gives it the size of a small window instead of a whole tab.
    document.querySelectorAll("form[data-qv-popup-form]").forEach(function (form) {
      form.addEventListener("submit", function () {
        window.open("", form.getAttribute("target") || "qv-popup", POPUP_FEATURES);
      });
    });

    // The result of the pop-up is selected whole, ready to copy.
    document.querySelectorAll("textarea.qv-result").forEach(function (area) {
      area.addEventListener("focus", function () { area.select(); });
    });

    // Links that start a slow request (connecting to a server, refreshing the lists) show
    // that they are busy and cannot be clicked twice.
    document.querySelectorAll("a[data-qv-busy-link]").forEach(function (link) {
      link.addEventListener("click", function () {
        link.classList.add("qv-busy");
        link.setAttribute("aria-disabled", "true");
        var spinner = document.createElement("span");
        spinner.className = "spinner-border spinner-border-sm ms-2";
        spinner.setAttribute("role", "status");
        link.appendChild(spinner);
      });
    });
  });
})();
