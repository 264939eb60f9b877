// Behaviour of the wallet's pages. The pages carry no inline scripts (their Content
// Security Policy forbids them): elements ask for behaviour through classes and data-*
// attributes, wired here.
(function () {
  "use strict";

  function onReady(fn) {
    if (document.readyState !== "loading") fn();
    else document.addEventListener("DOMContentLoaded", fn);
  }

  onReady(function () {
    // Buttons that close a pop-up window.
    document.querySelectorAll(".qv-close-window").forEach(function (button) {
      button.addEventListener("click", function () { window.close(); });
    });

    // Links that open a small pop-up window (send from a payment URL, sign, ...).
    document.querySelectorAll("a[data-qv-popup]").forEach(function (link) {
      link.addEventListener("click", function (event) {
        event.preventDefault();
        window.open(link.href, "qv-popup", "width=520,height=640,noopener=no");
      });
    });

    // Copy buttons: data-qv-copy names the element whose text is copied.
    document.querySelectorAll("[data-qv-copy]").forEach(function (button) {
      button.addEventListener("click", function () {
        var source = document.getElementById(button.getAttribute("data-qv-copy"));
        if (!source || !navigator.clipboard) return;
        var text = source.value !== undefined ? source.value : source.textContent;
        navigator.clipboard.writeText(text.trim()).then(function () {
          button.classList.add("btn-success");
          setTimeout(function () { button.classList.remove("btn-success"); }, 1200);
        });
      });
    });

    // Forms whose submit button shows a busy state (slow key generation, signing).
    document.querySelectorAll("form[data-qv-busy]").forEach(function (form) {
      form.addEventListener("submit", function () {
        form.querySelectorAll("button[type=submit]").forEach(function (button) {
          button.disabled = true;
          var spinner = document.createElement("span");
          spinner.className = "spinner-border spinner-border-sm ms-2";
          spinner.setAttribute("role", "status");
          button.appendChild(spinner);
        });
        var note = form.querySelector(".qv-busy-note");
        if (note) note.classList.remove("d-none");
      });
    });
  });
})();
