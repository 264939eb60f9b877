// Copies the payment URL to the clipboard (falls back to selecting it).
document.addEventListener("DOMContentLoaded", () => {
  const button = document.getElementById("qv-payment-copy");
  const field = document.getElementById("qv-payment-url");
  if (!button || !field) return;
  button.addEventListener("click", async () => {
    field.select();
    try {
      await navigator.clipboard.writeText(field.value);
      button.textContent = button.dataset.copied;
    } catch {
      // the text stays selected for the user to copy
    }
  });
});
