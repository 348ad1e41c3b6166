// The author's area: live preview of the article form. A moment after the author stops typing,
// the form is posted to the preview frame exactly as the "Предпросмотр" button posts it without
// script; nothing is saved.
(() => {
  const button = document.querySelector('[data-preview]');
  if (!button || !button.form) return;
  const form = button.form;
  const delay = 400;
  let timer = 0;

  const refresh = () => {
    timer = 0;
    const saved = { action: form.getAttribute('action'), target: form.getAttribute('target') };
    form.setAttribute('action', button.formAction);
    form.setAttribute('target', button.formTarget);
    // submit() sends the fields as they stand, without validation or a submit event.
    form.submit();
    for (const [name, value] of Object.entries(saved)) {
      if (value === null) form.removeAttribute(name);
      else form.setAttribute(name, value);
    }
  };
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(refresh, delay);
  };

  form.addEventListener('input', later);
  form.addEventListener('change', later);
  refresh();
})();
