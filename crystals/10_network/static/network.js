// Draws the coin supply curve of the network crystal's page from the data the page carries.
(function () {
  "use strict";

  function draw() {
    var canvas = document.getElementById("qv-network-chart");
    var source = document.getElementById("qv-network-data");
    if (!canvas || !source || typeof window.Chart !== "function") return;
    var data = JSON.parse(source.textContent);
    var grouped;
    try {
      grouped = new Intl.NumberFormat(document.documentElement.lang || undefined, { maximumFractionDigits: 2 });
    } catch (error) {
      grouped = new Intl.NumberFormat(undefined, { maximumFractionDigits: 2 });
    }
    new window.Chart(canvas, {
      type: "line",
      data: {
        datasets: [
          {
            label: data.labels.supply,
            data: data.curve,
            borderColor: data.colors.curve,
            backgroundColor: data.colors.curve,
            borderWidth: 2,
            pointRadius: 0,
            tension: 0
          },
          {
            type: "scatter",
            label: data.labels.now,
            data: Array.isArray(data.now) ? data.now : [],
            borderColor: data.colors.now,
            backgroundColor: data.colors.now,
            pointRadius: 6,
            pointHoverRadius: 8
          }
        ]
      },
      options: {
        animation: false,
        maintainAspectRatio: false,
        interaction: { mode: "nearest", intersect: false },
        scales: {
          x: { type: "linear", title: { display: true, text: data.labels.height },
               ticks: { callback: function (value) { return grouped.format(value); } } },
          y: { title: { display: true, text: data.labels.supply + " (QVL)" },
               ticks: { callback: function (value) { return grouped.format(value); } } }
        },
        plugins: {
          tooltip: {
            callbacks: {
              title: function (items) { return data.labels.height + " " + grouped.format(items[0].parsed.x); },
              label: function (item) { return item.dataset.label + ": " + grouped.format(item.parsed.y) + " QVL"; }
            }
          }
        }
      }
    });
    canvas.setAttribute("data-qv-chart", "ready");
  }

  if (document.readyState !== "loading") draw();
  else document.addEventListener("DOMContentLoaded", draw);
})();
