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

// Uploading an image from the article form: the image is stored and its <img>, with its width
// and height, goes into the text at the cursor. Without script the upload opens the image list
// in a new tab.
(() => {
  const upload = document.getElementById('upload-form');
  const text = document.getElementById('text');
  const input = document.getElementById('upload_file');
  const status = document.querySelector('[data-upload-status]');
  if (!upload || !text || !input || !status) return;

  upload.addEventListener('submit', async (event) => {
    event.preventDefault();
    const file = input.files[0];
    if (!file) {
      status.textContent = 'Выберите файл картинки.';
      return;
    }
    const body = new FormData();
    body.append('file', file);
    status.textContent = 'Загружается…';
    try {
      const res = await fetch(upload.action, {
        method: 'POST',
        body,
        headers: { Accept: 'application/json' },
        credentials: 'same-origin',
      });
      if (res.status === 413) {
        status.textContent = 'Файл больше 4 МиБ: такой не загрузить.';
        return;
      }
      const answer = await res.json();
      if (!res.ok) {
        status.textContent = answer.error || `Не загрузилось (${res.status}).`;
        return;
      }
      const at = text.selectionStart ?? text.value.length;
      const before = text.value.slice(0, at);
      const after = text.value.slice(text.selectionEnd ?? at);
      const snippet = `${before && !before.endsWith('\n') ? '\n\n' : ''}${answer.html}\n\n`;
      text.value = before + snippet + after;
      text.selectionStart = text.selectionEnd = before.length + snippet.length;
      text.dispatchEvent(new Event('input', { bubbles: true }));
      input.value = '';
      status.textContent = `Картинка загружена: ${answer.url} (${answer.width} × ${answer.height}).`;
    } catch (err) {
      status.textContent = `Не загрузилось: ${err.message}`;
    }
  });
})();
