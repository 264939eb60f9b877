// Behaviour of the transactions and wallet pages, wired through classes and data-*
// attributes (the pages carry no inline scripts).
(function () {
  "use strict";

  function onReady(fn) {
    if (document.readyState !== "loading") fn();
    else document.addEventListener("DOMContentLoaded", fn);
  }

  // A text that the catalogue does not translate comes back as its key: the "DT:" that
  // keeps the data table's keys apart is no part of what the user reads.
  function withoutKeyPrefix(texts) {
    Object.keys(texts).forEach(function (key) {
      var text = texts[key];
      if (typeof text === "string") texts[key] = text.indexOf("DT:") === 0 ? text.slice(3) : text;
      else if (text && typeof text === "object") withoutKeyPrefix(text);
    });
    return texts;
  }

  // The data table's texts in the page's language, from a JSON element of the page.
  function dataTableLanguage() {
    var source = document.getElementById("qv-dt-language");
    if (!source) return undefined;
    try {
      return withoutKeyPrefix(JSON.parse(source.textContent));
    } catch (error) {
      return undefined;
    }
  }

  function initDataTables() {
    if (typeof window.DataTable !== "function") return;
    document.querySelectorAll("table[data-qv-datatable]").forEach(function (table) {
      // newest first: mempool transactions carry the highest block order
      new window.DataTable(table, {
        language: dataTableLanguage(),
        order: [[1, "desc"], [0, "desc"]],
        pageLength: 10,
        lengthMenu: [10, 25, 50],
        autoWidth: false,
        columnDefs: [{ targets: 0, className: "dt-left" }]
      });
    });
  }

  // Forms whose answer opens in a small pop-up window (a payment URL to confirm).
  function initPopupForms() {
    document.querySelectorAll("form[data-qv-popup-form]").forEach(function (form) {
      form.addEventListener("submit", function () {
        window.open("", "qv-popup", "width=540,height=720");
        form.target = "qv-popup";
      });
    });
  }

  // Selects that submit their form when changed.
  function initAutoSubmit() {
    document.querySelectorAll("select[data-qv-autosubmit]").forEach(function (select) {
      select.addEventListener("change", function () { select.form.submit(); });
    });
  }

  // A protection type of "None" needs no PIN: its field is switched off.
  function initToggles() {
    document.querySelectorAll("select[data-qv-toggles]").forEach(function (select) {
      var target = document.getElementById(select.getAttribute("data-qv-toggles"));
      if (!target) return;
      var update = function () {
        target.disabled = select.value === "None";
        target.required = !target.disabled;
      };
      select.addEventListener("change", update);
      update();
    });
  }

  onReady(function () {
    initDataTables();
    initPopupForms();
    initAutoSubmit();
    initToggles();
  });
})();
