// The page's script: the job table, the output settings panel, the crop selection and the
// preview player, each a class of its own, and the application object `app` that makes them,
// wires them to each other and holds start-up, menus and dialogs, adding movies, the job
// actions and About.
// Every text that comes from the back end, a file name or a remote source is put into the
// page as text (textContent, title, value), never parsed as markup.

// ---------------------------------------------------------------------------------------
// Host bridge. The host injects `window.kestrel` before the page's scripts; this is the
// only place that knows its shape.
// ---------------------------------------------------------------------------------------

// The window's drag-and-drop events, unless the host names them itself.
const DEFAULT_HOST_EVENTS = {
  dragEnter: 'window:drag-enter',
  dragLeave: 'window:drag-leave',
  drop: 'window:drop',
};

const host = {
  get bridge() {
    const bridge = window.kestrel;
    if (!bridge) throw new Error('Host bridge unavailable');
    return bridge;
  },
  async invoke(command, args = {}) {
    return this.bridge.core.invoke(command, args);
  },
  async openDialog(options) {
    return this.bridge.dialog.open(options);
  },
  async listen(kind, handler) {
    const names = this.bridge.event.names || {};
    return this.bridge.event.listen(names[kind] || DEFAULT_HOST_EVENTS[kind], handler);
  },
  convertFileSrc(path) {
    return this.bridge.core.convertFileSrc(path);
  },
  // The address of a preview picture as bytes, or null when the host has no such route.
  previewFrameUrl(movieId, step) {
    const core = this.bridge.core;
    return typeof core.previewFrameUrl === 'function' ? core.previewFrameUrl(movieId, step) : null;
  },
};

// Bytes ahead of the pixels in a preview picture: width, height and frame number as
// little-endian 32-bit numbers, and one reserved.
const PREVIEW_FRAME_HEAD = 16;

// A preview picture fetched as bytes (once unpacked), as the frame object the commands answer (its pixels a
// view of the fetched buffer, not a copy).
function decodePreviewFrame(buffer) {
  if (buffer.byteLength < PREVIEW_FRAME_HEAD) throw new Error('Preview frame too short');
  const head = new DataView(buffer, 0, PREVIEW_FRAME_HEAD);
  const width = head.getUint32(0, true);
  const height = head.getUint32(4, true);
  const frame = head.getUint32(8, true);
  if (buffer.byteLength !== PREVIEW_FRAME_HEAD + width * height * 4) throw new Error('Preview frame size mismatch');
  return { width, height, frame, rgba: new Uint8ClampedArray(buffer, PREVIEW_FRAME_HEAD, width * height * 4) };
}

// The player shows at most this many pictures a second.
const PREVIEW_MAX_RATE = 24;
// The rate of a movie whose header gives none (fps 0): the rate its sound track is built at and
// its conversion runs at, so that the preview's pictures and sound keep together.
const PREVIEW_UNSTATED_RATE = 30;
// The sound counts as the playback clock only while its position moves; a sound whose
// position stands this long (no output device, a stall) hands pacing back to the fixed rate.
const PREVIEW_SOUND_STALL_MS = 400;
// When the sound moves again after standing still, it is brought to the picture if the picture is
// further ahead than this (seconds); a smaller lead the sound makes up by itself.
const PREVIEW_RESYNC_SECS = 0.25;

// The rate cap as a schedule of slots 1000 / 24 ms apart: a request that wakes a little late
// does not push every later slot back, which would ask for fewer than 24 pictures a second
// and make the sound skip frames it had time for.
const PREVIEW_CAP_STEP = 1000 / PREVIEW_MAX_RATE;

function $(id) {
  return document.getElementById(id);
}

function show(el, display = '') {
  if (el) el.style.display = display;
}

function hide(el) {
  if (el) el.style.display = 'none';
}

function isShown(el) {
  return !!el && el.style.display !== 'none';
}

// Rounds to the nearest whole number, an exact half upward.
function roundHalfUp(x) {
  return Math.floor(x + 0.5);
}

function clamp(x, lo, hi) {
  return Math.min(Math.max(x, lo), hi);
}

// The whole number at the start of a text ("12px" gives 12), or null.
function leadingInt(text) {
  const m = /^\s*([+-]?\d+)/.exec(String(text ?? ''));
  return m ? parseInt(m[1], 10) : null;
}

// The last component of a path, split at both separators.
function baseName(path) {
  const parts = String(path ?? '').split(/[\\/]/);
  return parts[parts.length - 1];
}

function errorText(err) {
  if (err instanceof Error) return err.message;
  return String(err);
}

// The parent folder of a path; a path without a separator, or ending in one, as it is.
function parentDir(filePath) {
  if (!filePath) return undefined;
  const text = String(filePath);
  const cut = Math.max(text.lastIndexOf('\\'), text.lastIndexOf('/'));
  if (cut < 0) return text;
  if (cut < text.length - 1) return text.slice(0, cut);
  return text;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

const AUDIO_ONLY_FORMATS = ['mp3', 'wav'];
const NO_SIDECAR_FORMATS = ['mp3', 'wav', 'gif', 'png_seq', 'bmp_seq', 'jpg_seq', 'tiff_seq'];
const NO_QUALITY_FORMATS = ['avi_alpha', 'mov', 'gif', 'png_seq', 'bmp_seq', 'tiff_seq', 'mp3', 'wav'];
const IMAGE_SEQUENCE_FORMATS = ['png_seq', 'bmp_seq', 'jpg_seq', 'tiff_seq'];
const FORMAT_SIZE_CAPS = {
  '3gp': [1280, 720],
  avi: [1920, 1080], flv: [1920, 1080], wmv: [1920, 1080], gif: [1920, 1080], mpeg: [1920, 1080],
  avi_alpha: [3840, 2160],
};
const DEFAULT_SIZE_CAP = [7680, 4320];
const DEVICE_PRESETS = {
  iphone: { format: 'mp4', resolution: '1280x720', width: 1280, height: 720, fps: '30' },
  ipod: { format: 'mp4', resolution: '640x360', width: 640, height: 360, fps: '30' },
  psp: { format: 'mp4', resolution: 'custom', width: 480, height: 272, fps: '30' },
  '3gp': { format: '3gp', resolution: 'custom', width: 320, height: 240, fps: '15' },
  mpeg_dvd: { format: 'mpeg', resolution: 'custom', width: 720, height: 480, fps: '30' },
};
// =======================================================================================
// Job table: the jobs as the back end last listed them, the highlighted job and the ticked
// ones, the table's rows and the overall progress bar.
// =======================================================================================

class JobTable {
  // `select(jobId)` is called for a click on a row, `open(jobId)` for a double click.
  constructor({ select, open }) {
    this.select = select;
    this.open = open;
    this.jobs = [];
    this.selectedJobId = null;
    this.checkedJobs = new Set();
    // Polls overlap when an answer takes longer than a second; an answer older than the
    // one on screen is dropped.
    this._requestSeq = 0;
    this._shownSeq = 0;
    this.bind();
  }

  find(jobId) {
    return this.jobs.find((j) => j.job_id === jobId);
  }

  ids() {
    return new Set(this.jobs.map((j) => j.job_id));
  }

  // Rows carry their job id as a data attribute; one set of listeners on the table body
  // serves every row.
  bind() {
    const body = $('file-list');
    body.addEventListener('click', (event) => {
      const row = event.target.closest('tr[data-job-id]');
      if (!row) return;
      const box = event.target.closest('input.row-check');
      if (box) {
        this.toggleJob(row.dataset.jobId, box);
        return;
      }
      this.select(row.dataset.jobId);
    });
    body.addEventListener('dblclick', (event) => {
      const row = event.target.closest('tr[data-job-id]');
      if (!row || event.target.closest('input.row-check')) return;
      this.open(row.dataset.jobId);
    });
  }

  async refresh() {
    const seq = ++this._requestSeq;
    let jobs;
    try {
      jobs = await host.invoke('get_jobs');
    } catch (err) {
      console.error('Failed to refresh jobs:', err);
      return;
    }
    if (seq < this._shownSeq) return;
    this._shownSeq = seq;
    this.jobs = Array.isArray(jobs) ? jobs : [];
    this.render();
    this.updateOverallProgress();
  }

  // The texts of the current language.
  relabel() {
    this.render();
    this.updateOverallProgress();
  }

  updateCheckAllBox() {
    const box = $('check-all');
    const total = this.jobs.length;
    const checked = this.jobs.filter((j) => this.checkedJobs.has(j.job_id)).length;
    box.checked = total > 0 && checked === total;
    box.indeterminate = checked > 0 && checked < total;
  }

  render() {
    const body = $('file-list');
    const empty = $('empty-state');
    $('file-count').textContent = i18n.fileCount(this.jobs.length);
    if (this.jobs.length === 0) {
      body.replaceChildren();
      show(empty);
      this.updateCheckAllBox();
      return;
    }
    hide(empty);
    const rows = document.createDocumentFragment();
    for (const job of this.jobs) rows.appendChild(this.renderRow(job));
    body.replaceChildren(rows);
    this.updateCheckAllBox();
  }

  renderRow(job) {
    const status = job.status || 'Pending';
    const row = el('tr', `status-${status.toLowerCase()}`);
    if (job.job_id === this.selectedJobId) row.classList.add('selected');
    row.dataset.jobId = job.job_id;

    const checkCell = el('td', 'col-check');
    const box = el('input', 'row-check');
    box.type = 'checkbox';
    box.checked = this.checkedJobs.has(job.job_id);
    checkCell.appendChild(box);
    row.appendChild(checkCell);

    const name = job.file_name ? job.file_name : `${String(job.job_id ?? '').slice(0, 8)}...`;
    const nameCell = el('td', 'col-name', name);
    nameCell.title = name;
    row.appendChild(nameCell);

    row.appendChild(el('td', 'col-size', job.file_size ? this.formatFileSize(job.file_size) : '-'));
    row.appendChild(el('td', 'col-dims', job.width && job.height ? `${job.width}x${job.height}` : '-'));
    row.appendChild(el('td', 'col-frames', job.total_frames ? String(job.total_frames) : '-'));
    row.appendChild(el('td', 'col-fps', job.fps ? Number(job.fps).toFixed(1) : '-'));

    const compatCell = el('td', 'col-compat');
    compatCell.appendChild(this.renderCompatBadge(job));
    row.appendChild(compatCell);

    const statusCell = el('td', 'col-status');
    statusCell.appendChild(this.renderStatusBadge(status));
    row.appendChild(statusCell);

    const progressCell = el('td', 'col-progress');
    progressCell.appendChild(this.renderMiniProgress(job));
    row.appendChild(progressCell);
    return row;
  }

  renderStatusBadge(status) {
    const name = status || 'Pending';
    return el('span', `status-badge ${name.toLowerCase()}`, i18n.status(name));
  }

  renderCompatBadge(job) {
    const score = typeof job.compat_score === 'number' ? job.compat_score : 0;
    let key = 'compat.notRecommended';
    let cls = 'compat-bad';
    if (job.is_convertible && score >= 70) {
      key = 'compat.recommended';
      cls = 'compat-recommend';
    } else if (job.is_convertible) {
      key = 'compat.tryAnyway';
      cls = 'compat-maybe';
    }
    const badge = el('span', `compat-badge ${cls}`, i18n.t(key));
    badge.title = `${i18n.contentType(job.content_type)} | ${job.compat_summary ?? ''}`;
    return badge;
  }

  renderMiniProgress(job) {
    const progress = job.progress || 0;
    const bar = (text) => {
      const wrap = el('div', 'mini-progress');
      const track = el('div', 'mini-progress-track');
      const fill = el('div', 'mini-progress-fill');
      fill.style.width = `${progress}%`;
      track.appendChild(fill);
      wrap.appendChild(track);
      wrap.appendChild(el('span', 'mini-progress-text', text));
      return wrap;
    };
    switch (job.status) {
      case 'Running':
        return bar(`${progress}%`);
      case 'Paused':
        return bar(i18n.t('progress.paused', { progress }));
      case 'Cancelled':
        return el('span', 'progress-cancelled', i18n.t('progress.cancelled'));
      case 'Completed': {
        if (!job.output_path) return el('span', 'progress-done', i18n.t('progress.done'));
        const done = el('span', 'progress-done', baseName(job.output_path));
        done.title = job.output_path;
        return done;
      }
      case 'Failed': {
        const failed = el('span', 'progress-error', i18n.t('progress.error'));
        failed.title = job.error ?? '';
        return failed;
      }
      default:
        return document.createTextNode('-');
    }
  }

  formatFileSize(bytes) {
    if (!bytes) return '0 B';
    const units = ['B', 'KB', 'MB', 'GB'];
    let i = 0;
    while (i < units.length - 1 && 1024 ** (i + 1) <= bytes) i += 1;
    const value = bytes / 1024 ** i;
    return i === 0 ? `${roundHalfUp(value)} B` : `${value.toFixed(1)} ${units[i]}`;
  }

  updateOverallProgress() {
    const total = this.jobs.length;
    const count = (status) => this.jobs.filter((j) => j.status === status).length;
    const completed = count('Completed');
    const running = count('Running');
    const failed = count('Failed');
    let value = 0;
    let text;
    if (total === 0) {
      text = i18n.t('overall.ready');
    } else if (running > 0) {
      const sum = this.jobs.reduce((acc, j) => acc + (j.progress || 0), 0);
      value = roundHalfUp(sum / total);
      text = i18n.t('overall.converting', { completed, total });
    } else if (failed > 0) {
      value = 100;
      text = i18n.t('overall.completedFailed', { completed, failed });
    } else if (completed === total) {
      value = 100;
      text = i18n.t('overall.allSuccess', { total });
    } else {
      value = roundHalfUp((completed * 100) / total);
      text = i18n.t('overall.partialCompleted', { completed, total });
    }
    $('overall-status').textContent = text;
    $('overall-percent').textContent = value > 0 ? `${value}%` : '';
    $('overall-progress-fill').style.width = `${value}%`;
  }

  toggleAll(box) {
    this.checkedJobs = box.checked ? this.ids() : new Set();
    this.render();
  }

  toggleJob(jobId, box) {
    if (box.checked) this.checkedJobs.add(jobId);
    else this.checkedJobs.delete(jobId);
    this.updateCheckAllBox();
  }

  // Ticks every job that is not in `beforeIds` (the ones just added).
  checkAddedSince(beforeIds) {
    for (const job of this.jobs) {
      if (!beforeIds.has(job.job_id)) this.checkedJobs.add(job.job_id);
    }
  }

  // The ticked jobs, else the highlighted one.
  targetIds() {
    if (this.checkedJobs.size > 0) return Array.from(this.checkedJobs);
    if (this.selectedJobId) return [this.selectedJobId];
    return [];
  }

  targetIdsWithStatus(statuses) {
    return this.targetIds().filter((id) => {
      const job = this.find(id);
      return job && statuses.includes(job.status);
    });
  }
}

// =======================================================================================
// Output settings panel: format and device preset, size, rate, quality, frame range, sound
// track, background, text mark, watermark and output folder; it makes the settings a job is
// started with.
// =======================================================================================

class SettingsPanel {
  // `crop` is the crop selection, whose numbers the settings carry; `storedSettings()` gives
  // the saved settings (null before they load) and `settingsSaved(saved)` is given the record
  // that a save of the panel answered; `totalFrames()` is the highlighted movie's frame count,
  // 0 when unknown.
  constructor({ crop, storedSettings, settingsSaved, totalFrames }) {
    this.crop = crop;
    this.storedSettings = storedSettings;
    this.settingsSaved = settingsSaved;
    this.totalFrames = totalFrames;
    // The output folder chosen for the jobs; null until one is, the saved one standing in.
    this.jobOutputDir = null;
    this.watermarkPath = null;
    // Set while a device preset fills the controls, whose changes would otherwise pick
    // the preset "custom".
    this._applyingPreset = false;
  }

  // The panel's first state: no watermark, and the controls the chosen format allows.
  start() {
    this.showWatermarkName();
    this.onFormatChange();
    this.updateTextWatermarkUi();
  }

  // The texts of the current language.
  relabel() {
    this.updateOutputDirLabel();
    this.showWatermarkName();
  }

  currentFormat() {
    return $('sel-format').value;
  }

  // A control the user changed by hand makes the preset "custom".
  leavePreset() {
    if (!this._applyingPreset) $('sel-preset').value = 'custom';
  }

  onFormatChange() {
    const format = this.currentFormat();
    const sidecarRow = $('row-export-audio-sidecar');
    if (NO_SIDECAR_FORMATS.includes(format)) {
      hide(sidecarRow);
      $('chk-export-audio-sidecar').checked = false;
    } else {
      show(sidecarRow);
    }
    this.leavePreset();
    this.updateResolutionLimits();
    this.updateFormatDependentControls();
    this.updateTextWatermarkUi();
  }

  updateResolutionLimits() {
    const format = this.currentFormat();
    const [capW, capH] = FORMAT_SIZE_CAPS[format] || DEFAULT_SIZE_CAP;
    const audioOnly = AUDIO_ONLY_FORMATS.includes(format);
    const select = $('sel-resolution');
    const width = $('inp-width');
    const height = $('inp-height');
    select.disabled = audioOnly;
    width.disabled = audioOnly;
    height.disabled = audioOnly;
    width.max = String(capW);
    height.max = String(capH);
    for (const opt of select.options) {
      const m = /^(\d+)x(\d+)$/.exec(opt.value);
      if (m) opt.disabled = Number(m[1]) > capW || Number(m[2]) > capH;
    }
    const selected = select.options[select.selectedIndex];
    const typedTooBig = select.value === 'custom'
      && ((leadingInt(width.value) ?? 0) > capW || (leadingInt(height.value) ?? 0) > capH);
    if ((selected && selected.disabled) || typedTooBig) {
      select.value = 'original';
      this.onResolutionChange();
    }
  }

  updateFormatDependentControls() {
    const format = this.currentFormat();
    const audioOnly = AUDIO_ONLY_FORMATS.includes(format);
    $('sel-fps').disabled = audioOnly || IMAGE_SEQUENCE_FORMATS.includes(format);
    $('rng-quality').disabled = NO_QUALITY_FORMATS.includes(format);
    $('inp-start-frame').disabled = audioOnly;
    $('inp-end-frame').disabled = audioOnly;
    const noBackground = audioOnly || format === 'avi_alpha';
    $('chk-bg-color').disabled = noBackground;
    $('inp-bg-color').disabled = noBackground || !$('chk-bg-color').checked;
    for (const id of ['chk-crop', 'inp-text-watermark', 'btn-select-watermark', 'btn-clear-watermark']) {
      $(id).disabled = audioOnly;
    }
    const nested = [
      ...$('crop-options').querySelectorAll('input'),
      ...$('text-watermark-options').querySelectorAll('input, select'),
      ...$('watermark-options').querySelectorAll('select'),
      ...$('watermark-opacity-row').querySelectorAll('input'),
      ...$('watermark-scale-row').querySelectorAll('input'),
    ];
    for (const control of nested) control.disabled = audioOnly;
  }

  onPresetChange() {
    const name = $('sel-preset').value;
    const preset = DEVICE_PRESETS[name];
    if (!preset) return;
    this._applyingPreset = true;
    try {
      $('sel-format').value = preset.format;
      const select = $('sel-resolution');
      if (preset.resolution === 'custom') {
        select.value = 'custom';
        show($('custom-res'), 'flex');
        $('inp-width').value = String(preset.width);
        $('inp-height').value = String(preset.height);
      } else {
        select.value = preset.resolution;
        hide($('custom-res'));
      }
      $('sel-fps').value = preset.fps;
      this.onFormatChange();
    } finally {
      this._applyingPreset = false;
    }
    $('sel-preset').value = name;
  }

  onResolutionChange() {
    if ($('sel-resolution').value === 'custom') show($('custom-res'), 'flex');
    else hide($('custom-res'));
    this.leavePreset();
  }

  onFpsChange() {
    this.leavePreset();
  }

  updateQualityLabel() {
    $('lbl-quality').textContent = `${$('rng-quality').value}%`;
  }

  updateTextWmSizeLabel() {
    $('lbl-text-watermark-size').textContent = $('rng-text-watermark-size').value;
  }

  updateTextWmOpacityLabel() {
    $('lbl-text-watermark-opacity').textContent = `${$('rng-text-watermark-opacity').value}%`;
  }

  updateWatermarkOpacityLabel() {
    $('lbl-watermark-opacity').textContent = `${$('rng-watermark-opacity').value}%`;
  }

  updateWatermarkScaleLabel() {
    $('lbl-watermark-scale').textContent = `${$('rng-watermark-scale').value}%`;
  }

  updateFrameRangeLimits(totalFrames, { resetValues = false, clampValues = true } = {}) {
    const n = Math.max(0, Math.floor(Number(totalFrames) || 0));
    const start = $('inp-start-frame');
    const end = $('inp-end-frame');
    const hint = $('lbl-frame-range-hint');
    if (n > 0) {
      const max = Math.max(n, leadingInt(start.value) ?? 0, leadingInt(end.value) ?? 0);
      const text = i18n.t('frame.rangeHint', { max: n });
      for (const input of [start, end]) {
        input.min = '1';
        input.max = String(max);
        input.title = text;
      }
      hint.textContent = text;
    } else {
      for (const input of [start, end]) {
        input.removeAttribute('max');
        input.removeAttribute('title');
      }
      hint.textContent = i18n.t('frame.rangeHintEmpty');
    }
    if (resetValues) {
      start.value = '';
      end.value = '';
    } else if (clampValues) {
      this.clampFrameRangeInputs();
    }
  }

  clampFrameRangeInputs() {
    const m = this.totalFrames();
    if (m === 0) return;
    const start = $('inp-start-frame');
    const end = $('inp-end-frame');
    const settle = (input) => {
      if (input.value === '') return null;
      const v = leadingInt(input.value);
      if (v === null) {
        input.value = '';
        return null;
      }
      const c = clamp(v, 1, m);
      input.value = String(c);
      return c;
    };
    const s = settle(start);
    const e = settle(end);
    if (s !== null && e !== null && s > e) {
      if (document.activeElement === start) end.value = String(s);
      else start.value = String(e);
    }
  }

  onFrameRangeChange() {
    this.clampFrameRangeInputs();
  }

  readFrameRangeFromUi() {
    const read = (id) => {
      const text = $(id).value.trim();
      return text === '' ? null : leadingInt(text);
    };
    return { start: read('inp-start-frame'), end: read('inp-end-frame') };
  }

  frameRangeToBackend(range, totalFrames) {
    const t = totalFrames > 0 ? totalFrames : 0;
    let startFrame = null;
    let endFrame = null;
    if (range.start !== null && range.start !== undefined) {
      const s = t ? clamp(range.start, 1, t) : range.start;
      startFrame = Math.max(0, s - 1);
    }
    if (range.end !== null && range.end !== undefined) {
      endFrame = t ? clamp(range.end, 1, t) : range.end;
    }
    return { start_frame: startFrame, end_frame: endFrame };
  }

  onBgColorToggle() {
    const format = this.currentFormat();
    $('inp-bg-color').disabled = AUDIO_ONLY_FORMATS.includes(format) || format === 'avi_alpha'
      || !$('chk-bg-color').checked;
  }

  readBgColorFromUi() {
    if (!$('chk-bg-color').checked) return null;
    return $('inp-bg-color').value || '#000000';
  }

  updateTextWatermarkUi() {
    if ($('inp-text-watermark').value.trim() !== '') show($('text-watermark-options'), 'flex');
    else hide($('text-watermark-options'));
    this.updateWatermarkUi();
  }

  readTextWatermarkFromUi() {
    const text = $('inp-text-watermark').value.trim();
    if (!text) return null;
    const size = parseInt($('rng-text-watermark-size').value, 10);
    return {
      text,
      position: $('sel-text-watermark-position').value,
      opacity: parseInt($('rng-text-watermark-opacity').value, 10) / 100,
      font_size: Number.isFinite(size) ? size : 36,
      color: $('inp-text-watermark-color').value,
      outline_color: $('inp-text-watermark-outline').value,
    };
  }

  async selectWatermark() {
    try {
      const chosen = await host.openDialog({
        filters: [{ name: i18n.t('dialog.images'), extensions: ['png', 'jpg', 'jpeg', 'gif'] }],
      });
      if (typeof chosen !== 'string' || !chosen) return;
      this.watermarkPath = chosen;
      this.showWatermarkName();
      this.updateWatermarkUi();
    } catch (err) {
      console.error('Failed to select watermark:', err);
    }
  }

  clearWatermark() {
    this.watermarkPath = null;
    this.showWatermarkName();
    this.updateWatermarkUi();
  }

  showWatermarkName() {
    $('lbl-watermark').textContent = this.watermarkPath ? baseName(this.watermarkPath) : i18n.t('watermark.none');
  }

  updateWatermarkUi() {
    const ids = ['btn-clear-watermark', 'watermark-options', 'watermark-opacity-row', 'watermark-scale-row'];
    for (const id of ids) {
      if (this.watermarkPath) show($(id), id === 'btn-clear-watermark' ? '' : 'flex');
      else hide($(id));
    }
  }

  readResolutionFromUi() {
    const value = $('sel-resolution').value;
    if (value === 'original') return { width: null, height: null };
    if (value === 'custom') {
      const read = (id) => leadingInt($(id).value) || null;
      return { width: read('inp-width'), height: read('inp-height') };
    }
    const m = /^(\d+)x(\d+)$/.exec(value);
    return m ? { width: Number(m[1]), height: Number(m[2]) } : { width: null, height: null };
  }

  getBatchSettings() {
    const format = this.currentFormat();
    const { width, height } = this.readResolutionFromUi();
    const fps = $('sel-fps').value;
    return {
      output_format: format,
      video_codec: null,
      width,
      height,
      fps: fps === 'original' ? null : Number(fps),
      quality: parseInt($('rng-quality').value, 10),
      start_frame: null,
      end_frame: null,
      watermark: this.watermarkPath ? {
        image_path: this.watermarkPath,
        position: $('sel-watermark-position').value,
        opacity: parseInt($('rng-watermark-opacity').value, 10) / 100,
        scale: parseInt($('rng-watermark-scale').value, 10) / 100,
      } : null,
      crop: this.crop.readFromUi(),
      alpha_channel: format === 'avi_alpha',
      output_dir: this.jobOutputDir,
      background_color: this.readBgColorFromUi(),
      export_audio_sidecar: $('chk-export-audio-sidecar').checked,
      text_watermark: this.readTextWatermarkFromUi(),
    };
  }

  // The settings for a movie of `totalFrames` frames (0 when unknown), its frame range
  // clamped to them.
  settingsForMovie(totalFrames) {
    return { ...this.getBatchSettings(), ...this.frameRangeToBackend(this.readFrameRangeFromUi(), totalFrames) };
  }

  // The folder the jobs write to: the one chosen here, else the saved one.
  outputDir() {
    return this.jobOutputDir || this.storedSettings()?.output_dir;
  }

  updateOutputDirLabel() {
    const label = $('lbl-output-dir');
    const folder = this.outputDir();
    if (folder) {
      label.textContent = baseName(folder) || folder;
      label.title = folder;
    } else {
      label.textContent = i18n.t('output.default');
      label.removeAttribute('title');
    }
  }

  async selectOutputDir() {
    try {
      const options = { directory: true };
      const shown = this.outputDir();
      if (shown) options.defaultPath = shown;
      const chosen = await host.openDialog(options);
      if (typeof chosen !== 'string' || !chosen) return;
      const settings = this.storedSettings();
      if (settings) {
        const next = { ...settings, output_dir: chosen };
        this.settingsSaved(await host.invoke('save_settings', { settings: next }));
      }
      this.jobOutputDir = chosen;
      this.updateOutputDirLabel();
    } catch (err) {
      console.error('Failed to select output dir:', err);
    }
  }
}

// =======================================================================================
// Crop selection: the crop numbers of the settings panel (in stage pixels) and the
// rectangle over the preview picture (in picture pixels), drawn and dragged there.
// =======================================================================================

class CropOverlay {
  // `player` is the preview player whose picture the selection lies over.
  constructor(player) {
    this.player = player;
    // The rectangle being dragged, as its two corners in picture pixels; null between drags.
    this.drag = null;
  }

  readFromUi() {
    if (!$('chk-crop').checked) return null;
    const num = (id, fallback) => leadingInt($(id).value) ?? fallback;
    const size = (id) => Math.max(1, num(id, 1) || 1);
    return {
      x: num('inp-crop-x', 0),
      y: num('inp-crop-y', 0),
      width: size('inp-crop-w'),
      height: size('inp-crop-h'),
    };
  }

  onToggle() {
    const on = $('chk-crop').checked;
    if (on) show($('crop-options'), 'flex');
    else hide($('crop-options'));
    const initial = ['inp-crop-x', 'inp-crop-y', 'inp-crop-w', 'inp-crop-h']
      .map((id) => $(id).value).join(',') === '0,0,100,100';
    if (on && this.player.lastFrame && initial) {
      const f = this.player.lastFrame;
      this.applyToUi({ x: 0, y: 0, width: f.width, height: f.height });
    }
    this.player.paint();
    this.updateModeUi();
  }

  onInputsChange() {
    if ($('chk-crop').checked) this.player.paint();
  }

  stageSize(frame) {
    const info = this.player.info || {};
    return [Math.max(1, info.width || frame.width), Math.max(1, info.height || frame.height)];
  }

  previewRectToSource(rect) {
    const frame = this.player.lastFrame;
    const [sw, sh] = this.stageSize(frame);
    const fw = frame.width;
    const fh = frame.height;
    const left = clamp(roundHalfUp((rect.x * sw) / fw), 0, sw - 1);
    const top = clamp(roundHalfUp((rect.y * sh) / fh), 0, sh - 1);
    const right = Math.max(Math.min(roundHalfUp(((rect.x + rect.width) * sw) / fw), sw), left + 1);
    const bottom = Math.max(Math.min(roundHalfUp(((rect.y + rect.height) * sh) / fh), sh), top + 1);
    return { x: left, y: top, width: right - left, height: bottom - top };
  }

  sourceRectToPreview(rect) {
    const frame = this.player.lastFrame;
    const [sw, sh] = this.stageSize(frame);
    const fw = frame.width;
    const fh = frame.height;
    const sl = clamp(rect.x, 0, sw - 1);
    const st = clamp(rect.y, 0, sh - 1);
    const sr = Math.max(Math.min(rect.x + rect.width, sw), sl + 1);
    const sb = Math.max(Math.min(rect.y + rect.height, sh), st + 1);
    const left = clamp(roundHalfUp((sl * fw) / sw), 0, fw - 1);
    const top = clamp(roundHalfUp((st * fh) / sh), 0, fh - 1);
    const right = Math.max(Math.min(roundHalfUp((sr * fw) / sw), fw), left + 1);
    const bottom = Math.max(Math.min(roundHalfUp((sb * fh) / sh), fh), top + 1);
    return { x: left, y: top, width: right - left, height: bottom - top };
  }

  frameCoordsFromEvent(event) {
    if (!this.player.lastFrame) return null;
    const canvas = $('preview-canvas');
    const box = canvas.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return null;
    const x = roundHalfUp(((event.clientX - box.left) * canvas.width) / box.width);
    const y = roundHalfUp(((event.clientY - box.top) * canvas.height) / box.height);
    return { x: clamp(x, 0, canvas.width), y: clamp(y, 0, canvas.height) };
  }

  dragRect(frame) {
    const d = this.drag;
    const left = Math.max(0, Math.min(d.x0, d.x1));
    const top = Math.max(0, Math.min(d.y0, d.y1));
    const right = Math.min(frame.width, Math.max(d.x0, d.x1));
    const bottom = Math.min(frame.height, Math.max(d.y0, d.y1));
    return { x: left, y: top, width: Math.max(1, right - left), height: Math.max(1, bottom - top) };
  }

  activeRect(frame) {
    if (this.drag) return this.dragRect(frame);
    const crop = this.readFromUi();
    return crop ? this.sourceRectToPreview(crop) : null;
  }

  // Dims the picture outside the selection and outlines it; the player calls this after
  // each picture it paints.
  draw(ctx, frame) {
    const r = this.activeRect(frame);
    if (r) {
      const w = frame.width;
      const h = frame.height;
      ctx.save();
      ctx.fillStyle = 'rgba(0, 0, 0, 0.45)';
      ctx.fillRect(0, 0, w, r.y);
      ctx.fillRect(0, r.y + r.height, w, h - (r.y + r.height));
      ctx.fillRect(0, r.y, r.x, r.height);
      ctx.fillRect(r.x + r.width, r.y, w - (r.x + r.width), r.height);
      ctx.strokeStyle = 'rgba(255, 220, 80, 0.95)';
      ctx.setLineDash([6, 4]);
      ctx.lineWidth = Math.max(1, Math.round(Math.min(w, h) / 240));
      ctx.strokeRect(r.x + 0.5, r.y + 0.5, r.width - 1, r.height - 1);
      ctx.restore();
    }
    this.updateModeUi();
  }

  updateModeUi() {
    const on = $('chk-crop').checked && !!this.player.lastFrame;
    $('preview-canvas').classList.toggle('crop-mode', on);
    const hint = $('preview-crop-hint');
    hint.classList.toggle('visible', on);
    hint.textContent = i18n.t('preview.cropHint');
  }

  // The picture went: no drag, no crop cursor, no hint.
  clear() {
    this.drag = null;
    $('preview-canvas').classList.remove('crop-mode');
    $('preview-crop-hint').classList.remove('visible');
  }

  // A movie's stage is `info.width` x `info.height`: the crop numbers stay inside it.
  fitTo(info) {
    const w = info.width || 0;
    const h = info.height || 0;
    $('inp-crop-x').max = String(Math.max(0, w - 1));
    $('inp-crop-y').max = String(Math.max(0, h - 1));
    $('inp-crop-w').max = String(Math.max(1, w));
    $('inp-crop-h').max = String(Math.max(1, h));
    this.updateModeUi();
  }

  applyToUi(rect) {
    if (!this.player.lastFrame) return;
    const r = this.previewRectToSource(rect);
    $('chk-crop').checked = true;
    show($('crop-options'), 'flex');
    $('inp-crop-x').value = String(r.x);
    $('inp-crop-y').value = String(r.y);
    $('inp-crop-w').value = String(r.width);
    $('inp-crop-h').value = String(r.height);
    this.updateModeUi();
  }

  bind() {
    const canvas = $('preview-canvas');
    if (canvas.dataset.cropBound) return;
    canvas.dataset.cropBound = '1';
    canvas.addEventListener('mousedown', (event) => this.onMouseDown(event));
    window.addEventListener('mousemove', (event) => this.onMouseMove(event));
    window.addEventListener('mouseup', (event) => this.onMouseUp(event));
  }

  onMouseDown(event) {
    if (event.button !== 0 || !$('chk-crop').checked || !this.player.lastFrame) return;
    event.preventDefault();
    const p = this.frameCoordsFromEvent(event);
    if (!p) return;
    this.player.stopPlayback();
    this.drag = { x0: p.x, y0: p.y, x1: p.x, y1: p.y };
    this.player.paint();
  }

  onMouseMove(event) {
    if (!this.drag) return;
    const p = this.frameCoordsFromEvent(event);
    if (!p) return;
    this.drag.x1 = p.x;
    this.drag.y1 = p.y;
    this.player.paint();
  }

  onMouseUp(event) {
    if (event.button !== 0 || !this.drag) return;
    const p = this.frameCoordsFromEvent(event);
    if (p) {
      this.drag.x1 = p.x;
      this.drag.y1 = p.y;
    }
    const frame = this.player.lastFrame;
    const rect = frame ? this.dragRect(frame) : null;
    this.drag = null;
    if (rect && rect.width >= 2 && rect.height >= 2) this.applyToUi(rect);
    this.player.paint();
  }
}

// =======================================================================================
// Preview player: the highlighted movie's pictures on the canvas, its sound, the timeline
// and playback.
// =======================================================================================

// One playback, from its start until the player stops it or starts another. With sound, the
// picture follows the sound's position: each request asks for the frame the sound will have
// reached when the picture arrives, skipping frames rather than falling behind, with up to two
// requests on their way so that the time a picture takes to travel does not set the rate.
// Without sound (or while the sound stands still) it asks for a picture every 1000 / r ms on a
// fixed schedule, one request at a time, r being the movie's rate (12 when unknown) capped at
// 24, and each picture is the frame the movie's own clock has reached, so a movie faster than
// 24 frames a second skips frames instead of slowing down. Either way at most 24 pictures a
// second are asked for. A run's state is its own, so answers to a run that was stopped still
// count against that run, never against the next.
class PlaybackRun {
  constructor(player) {
    this.player = player;
    this.info = player.info;
    this.fps = playingRate(this.info);
    this.total = Math.max(1, this.info.total_frames || 1);
    this.delay = Math.max(42, Math.round(1000 / Math.min(this.fps, PREVIEW_MAX_RATE)));
    const now = performance.now();
    // What this run showed, read by the tests and the bench: pictures, skipped frames, and
    // the largest distance in seconds between the sound's position and the picture's time.
    this.stats = { shown: 0, skipped: 0, followed: 0, maxGap: 0, gaps: [], started: now };
    this.due = now + this.delay;  // the fixed schedule's next step
    // The fixed schedule's movie clock: the frame it showed at `at` (ms); started when the
    // schedule takes over, and again when the movie wraps to frame 0.
    this.clock = null;
    this.capDue = -Infinity;  // the rate cap's next slot
    this.latency = 0;  // ms a picture takes to arrive, smoothed
    // The sound's last reported position (s), when it moved there, and whether the last step
    // followed it.
    this.sound = { position: -1, movedAt: now, followed: false };
    // Requests on their way: each answer is shown only when no later request was shown before
    // it; `asked` is the frame last asked for, `wake` ends a pause early.
    this.flight = { count: 0, asked: player.currentFrame, seq: 0, shownSeq: 0, failed: false, wake: null };
  }

  going() {
    const player = this.player;
    return player.playing && player.run === this && player.info === this.info;
  }

  async play() {
    this.player.playAudio();
    while (this.going()) {
      const now = performance.now();
      const wait = this.followsSound(now) ? this.followStep(now) : this.scheduleStep(now);
      if (wait) await wait;
    }
  }

  // Where the sound is at `now`: its last reported position carried on by the time since it was
  // reported, since some web views move an element's position only in steps of about 100 ms.
  soundAt(now) {
    return this.sound.position
      + (Math.min(now - this.sound.movedAt, PREVIEW_SOUND_STALL_MS) / 1000) * (this.player.audio.playbackRate || 1);
  }

  // Whether the sound paces the picture: it plays and its position moved within the stall
  // time. A sound that starts moving again after standing still is first brought to the
  // picture when the picture went on too far.
  followsSound(now) {
    const audio = this.player.audio;
    const sound = this.sound;
    const playing = this.player.hasAudio && !audio.paused && !audio.ended;
    if (playing && audio.currentTime !== sound.position) {
      sound.position = audio.currentTime;
      sound.movedAt = now;
    }
    const following = playing && now - sound.movedAt < PREVIEW_SOUND_STALL_MS;
    if (following && !sound.followed && this.flight.asked / this.fps - this.soundAt(now) > PREVIEW_RESYNC_SECS) {
      try {
        audio.currentTime = this.flight.asked / this.fps;
      } catch (_) { /* the element keeps its position */ }
      sound.position = audio.currentTime;
      sound.movedAt = now;
    }
    sound.followed = following;
    return following;
  }

  // A step paced by the sound: sends the request for the frame the sound will have reached,
  // or answers the wait until one is due.
  followStep(now) {
    const flight = this.flight;
    this.clock = null;
    const heard = this.soundAt(now);
    let target = Math.round((heard + this.latency / 1000) * this.fps);
    const wraps = target >= this.total;
    if (wraps) target = 0;
    const ahead = wraps ? flight.asked !== 0 : target > flight.asked;
    const capWait = this.capDue - now;
    if (!ahead || flight.count >= 2 || capWait > 0) {
      // Until the sound is half a frame short of the next frame's time, an answer arrives,
      // or the rate cap lets the next request go.
      const untilNext = ((flight.asked + 0.5) / this.fps - heard) * 1000 - this.latency;
      return this.pause(clamp(Math.max(untilNext, capWait), 4, this.delay));
    }
    if (!wraps && target > flight.asked + 1) this.stats.skipped += 1;
    flight.asked = target;
    // The next slot follows the one just used; a request up to half a slot late keeps the
    // schedule, a later one (after a stall) starts it again from now.
    this.capDue = Math.max(this.capDue + PREVIEW_CAP_STEP, now + PREVIEW_CAP_STEP / 2);
    this.send(target);
    return null;
  }

  // A step of the fixed schedule: answers the wait for the next step, or the request for the
  // frame the movie's clock has reached (null when that frame is on screen).
  scheduleStep(now) {
    const flight = this.flight;
    if (!this.clock) this.clock = { at: now, frame: flight.asked };
    if (flight.count > 0) return this.pause(this.delay);
    if (now < this.due) return sleep(this.due - now);
    // A schedule that fell more than a step behind starts again from now.
    this.due = now - this.due > this.delay ? now + this.delay : this.due + this.delay;
    // The frame the clock will have reached when the picture arrives.
    let target = this.clock.frame + Math.round(((now - this.clock.at + this.latency) / 1000) * this.fps);
    if (target >= this.total) {
      target = 0;
      this.clock = { at: now, frame: 0 };
    }
    if (target === flight.asked) return null;  // the clock is still on the frame shown
    const next = (flight.asked + 1) % this.total;
    if (target !== next) this.stats.skipped += 1;
    return this.fetchScheduled(target === next ? 'next' : target, now);
  }

  async fetchScheduled(step, askedAt) {
    let frame;
    try {
      frame = await this.player.fetchFrame(step);
    } catch (err) {
      this.fail(err);
      return;
    }
    if (!this.going()) return;
    this.measured(askedAt);
    this.flight.asked = frame.frame;
    this.flight.shownSeq = ++this.flight.seq;
    this.present(frame, false);
  }

  // Sends one request of the sound-paced mode without waiting for it.
  send(step) {
    const flight = this.flight;
    const seq = ++flight.seq;
    const askedAt = performance.now();
    flight.count += 1;
    this.player.fetchFrame(step).then((frame) => {
      this.measured(askedAt);
      if (this.going() && seq > flight.shownSeq) {
        flight.shownSeq = seq;
        this.present(frame, true);
      }
    }, (err) => this.fail(err)).finally(() => {
      flight.count -= 1;
      if (flight.wake) flight.wake();
    });
  }

  // Waits `ms`, or less when an answer arrives meanwhile.
  pause(ms) {
    const flight = this.flight;
    return new Promise((resolve) => {
      const timer = setTimeout(() => { flight.wake = null; resolve(); }, ms);
      flight.wake = () => { clearTimeout(timer); flight.wake = null; resolve(); };
    });
  }

  measured(askedAt) {
    const took = performance.now() - askedAt;
    this.latency = this.latency === 0 ? took : 0.7 * this.latency + 0.3 * took;
  }

  // Shows an answer; frame 0 starts the sound again from its beginning.
  present(frame, following) {
    const player = this.player;
    player.showFrame(frame);
    this.stats.shown += 1;
    if (frame.frame === 0 && player.hasAudio) {
      try {
        player.audio.currentTime = 0;
      } catch (_) { /* ignored */ }
      player.playAudio();
    } else if (following) {
      this.stats.followed += 1;
      const gap = Math.abs(this.soundAt(performance.now()) - frame.frame / this.fps);
      this.stats.maxGap = Math.max(this.stats.maxGap, gap);
      this.stats.gaps.push(gap);
    }
  }

  fail(err) {
    if (!this.going() || this.flight.failed) return;
    this.flight.failed = true;
    console.error('Failed to advance preview:', err);
    this.player.stopPlayback();
  }
}

// The frames a second at which a movie's pictures and its sound are placed.
function playingRate(info) {
  return info && info.fps > 0 ? info.fps : PREVIEW_UNSTATED_RATE;
}

class PreviewPlayer {
  // `loaded(info)` is told of each movie the player loads, before its first picture is
  // fetched. `overlay` (set by the application) draws over each picture: draw(ctx, frame),
  // clear() when the picture goes, fitTo(info) when a movie's controls show.
  constructor(loaded) {
    this.loaded = loaded;
    this.overlay = null;
    this.info = null;
    this.loading = false;
    this.playing = false;
    this.run = null;  // the current playback, null while stopped
    this.currentFrame = 0;
    this.lastFrame = null;
    this.imageData = null;
    this.seekDragging = false;
    this.audio = new Audio();
    this.audio.preload = 'auto';
    this.hasAudio = false;
    this.audioEnabled = true;
    // The last playback's stats (PlaybackRun.stats).
    this.playbackStats = null;
    // A newer load makes an older one drop its answers.
    this._loadToken = 0;
  }

  // The texts of the current language.
  relabel() {
    if (!this.info && !this.loading) {
      $('preview-placeholder-text').textContent = i18n.t('preview.selectFile');
    }
    this.updatePlayButton(this.playing);
    this.updateAudioButton();
  }

  async load(jobId) {
    const token = ++this._loadToken;
    const current = () => token === this._loadToken;
    this.stopPlayback();
    this.loading = true;
    this.showLoading();
    try {
      const detail = await host.invoke('get_job_detail', { jobId });
      if (!current()) return;
      const path = detail && detail.swf_info && detail.swf_info.file_path;
      if (!path) throw new Error('Missing SWF path for preview');
      const info = await host.invoke('load_preview', { path });
      if (!current()) return;
      this.info = info;
      this.currentFrame = 0;
      // The sound path is answered once the track is built, which can take long: the picture
      // and the controls do not wait for it, and the sound joins when it is ready.
      this.loadAudio(token);
      this.showControls(info);
      this.loaded(info);
      await this.refreshFrame(token);
    } catch (err) {
      if (!current()) return;
      console.error('Failed to load preview:', err);
      this.reset();
    } finally {
      if (current()) this.loading = false;
    }
  }

  async loadAudio(token) {
    this.clearAudio();
    try {
      const path = await host.invoke('get_preview_audio_path');
      if (!path || token !== this._loadToken) return;
      // The element streams the file from its address, asking for the parts it plays (byte
      // ranges), so a long track is neither read whole nor held in memory.
      this.audio.src = host.convertFileSrc(path);
      this.audio.muted = !this.audioEnabled;
      this.hasAudio = true;
      this.updateAudioButton();
      // A playback under way picks the sound up where its picture stands.
      if (this.playing) this.playAudio();
      else this.syncAudioTime();
    } catch (err) {
      console.warn('Preview audio unavailable:', err);
    }
  }

  clearAudio() {
    try {
      this.audio.pause();
      this.audio.removeAttribute('src');
      this.audio.load();
    } catch (_) { /* the element lets go of the file either way */ }
    this.hasAudio = false;
    this.updateAudioButton();
  }

  syncAudioTime() {
    if (!this.hasAudio || !this.info) return;
    const f = playingRate(this.info);
    if (!(f > 0)) return;
    const target = this.currentFrame / f;
    try {
      if (Number.isFinite(target) && Math.abs(this.audio.currentTime - target) > 0.05) {
        this.audio.currentTime = Math.max(0, target);
      }
    } catch (_) { /* seeking the element may fail before it has loaded */ }
  }

  playAudio() {
    if (!this.hasAudio) return;
    this.syncAudioTime();
    const played = this.audio.play();
    if (played && played.catch) played.catch((err) => console.warn('Preview audio play failed:', err));
  }

  pauseAudio() {
    if (!this.hasAudio) return;
    try {
      this.audio.pause();
    } catch (_) { /* ignored */ }
  }

  toggleAudio() {
    if (!this.hasAudio) return;
    this.audioEnabled = !this.audioEnabled;
    this.audio.muted = !this.audioEnabled;
    this.updateAudioButton();
  }

  updateAudioButton() {
    const button = $('btn-preview-audio');
    button.disabled = !this.hasAudio;
    button.classList.toggle('is-muted', this.hasAudio && !this.audioEnabled);
    button.title = i18n.t(this.audioEnabled ? 'preview.mute' : 'preview.unmute');
  }

  // One picture of the loaded movie: step 'current', 'next' or a frame number. Through the
  // host's byte route when it has one, else through the frame commands.
  async fetchFrame(step) {
    const id = this.info && this.info.id;
    const url = id ? host.previewFrameUrl(id, step) : null;
    if (!url) {
      if (step === 'current') return host.invoke('get_preview_frame');
      if (step === 'next') return host.invoke('advance_preview_frame');
      await host.invoke('seek_preview', { frame: step });
      return host.invoke('get_preview_frame');
    }
    const response = await fetch(url, { cache: 'no-store' });
    if (!response.ok) throw new Error(`${response.status} ${await response.text()}`);
    const unpacked = response.body.pipeThrough(new DecompressionStream('deflate'));
    return decodePreviewFrame(await new Response(unpacked).arrayBuffer());
  }

  async refreshFrame(token) {
    try {
      const frame = await this.fetchFrame('current');
      if (token !== undefined && token !== this._loadToken) return;
      this.showFrame(frame);
    } catch (err) {
      console.error('Failed to render preview frame:', err);
    }
  }

  showFrame(frame) {
    this.currentFrame = frame.frame;
    this.lastFrame = frame;
    this.paint();
    this.syncTimeline(frame.frame);
  }

  paint() {
    const frame = this.lastFrame;
    if (!frame) return;
    const canvas = $('preview-canvas');
    if (canvas.width !== frame.width || canvas.height !== frame.height) {
      canvas.width = frame.width;
      canvas.height = frame.height;
      this.imageData = null;
    }
    show($('preview-stage'));
    show(canvas);
    const ctx = canvas.getContext('2d');
    if (!this.imageData) this.imageData = ctx.createImageData(canvas.width, canvas.height);
    this.imageData.data.set(frame.rgba);
    ctx.putImageData(this.imageData, 0, 0);
    this.overlay.draw(ctx, frame);
  }

  formatTime(seconds) {
    let s = Number.isFinite(seconds) ? seconds : 0;
    s = Math.floor(Math.max(0, s));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const sec = s % 60;
    const two = (v) => String(v).padStart(2, '0');
    return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
  }

  syncTimeline(frame) {
    const info = this.info;
    if (!info) return;
    const f = Math.max(1, info.fps || 1);
    const n = info.total_frames || 1;
    if (!this.seekDragging) {
      const seek = $('preview-seek');
      seek.max = String(n - 1);
      seek.value = String(clamp(frame, 0, n - 1));
    }
    $('preview-time-current').textContent = this.formatTime(frame / f);
    $('preview-time-total').textContent = this.formatTime(
      info.duration_secs > 0 ? info.duration_secs : (n - 1) / f);
  }

  // The play button: starts playback, or stops the one going.
  togglePlayback() {
    if (!this.info || this.loading) return;
    if (this.playing) this.stopPlayback();
    else this.startPlayback();
  }

  async startPlayback() {
    if (!this.info || this.playing) return;
    this.playing = true;
    this.updatePlayButton(true);
    const run = new PlaybackRun(this);
    this.run = run;
    this.playbackStats = run.stats;
    await run.play();
  }

  stopPlayback() {
    this.playing = false;
    this.run = null;
    this.pauseAudio();
    this.updatePlayButton(false);
  }

  updatePlayButton(playing) {
    const button = $('btn-play');
    button.textContent = playing ? '\u25AE\u25AE' : '\u25B6';
    button.title = i18n.t(playing ? 'preview.pause' : 'preview.play');
    button.disabled = !this.info;
  }

  seekInput(value) {
    if (!this.info) return;
    this.seekDragging = true;
    this.stopPlayback();
    const f = Math.max(1, this.info.fps || 1);
    $('preview-time-current').textContent = this.formatTime(Math.max(0, Number(value) || 0) / f);
  }

  seekCommit(value) {
    if (!this.info) return;
    this.seekDragging = false;
    this.seek(Math.max(0, Number(value) || 0));
  }

  async seek(frame) {
    if (!this.info) return;
    this.stopPlayback();
    try {
      const answer = await this.fetchFrame(Math.floor(frame));
      this.showFrame(answer);
      this.syncAudioTime();
    } catch (err) {
      console.error('Failed to seek:', err);
    }
  }

  showLoading() {
    this.stopPlayback();
    this.clearAudio();
    this.lastFrame = null;
    this.imageData = null;
    this.seekDragging = false;
    show($('preview-placeholder'));
    $('preview-placeholder-text').textContent = i18n.t('preview.loading');
    hide($('preview-stage'));
    hide($('preview-canvas'));
    hide($('preview-controls'));
    this.updatePlayButton(false);
    this.overlay.clear();
  }

  // Back to the empty view; a load on its way drops its answers.
  reset() {
    this._loadToken += 1;
    this.loading = false;
    this.showLoading();
    this.info = null;
    this.currentFrame = 0;
    $('preview-placeholder-text').textContent = i18n.t('preview.selectFile');
    this.updatePlayButton(false);
  }

  showControls(info) {
    hide($('preview-placeholder'));
    show($('preview-stage'));
    show($('preview-controls'), 'flex');
    const seek = $('preview-seek');
    seek.min = '0';
    seek.max = String(Math.max(0, (info.total_frames || 0) - 1));
    seek.value = '0';
    this.syncTimeline(0);
    this.updateAudioButton();
    this.updatePlayButton(false);
    this.overlay.fitTo(info);
  }
}

// =======================================================================================
// The application: start-up, language and theme, menus and dialogs, Preferences, adding
// movies, the job actions and About; it makes the job table, the settings panel, the
// preview player and the crop selection and wires them to each other.
// =======================================================================================

class App {
  constructor() {
    this.settings = null;
    // The Preferences fields as the dialog showed them when it opened, against which a save
    // tells the user's changes apart.
    this.preferencesShown = null;
    this.swfImportDefaultPath = null;
    this.currentTheme = App.storedTheme();

    this.updateInfo = null;
    this.updateChecking = false;
    this.updateInstalling = false;
    this.updateError = null;
    this.updateCheckDone = false;

    this.player = new PreviewPlayer((info) => this.settingsPanel.updateFrameRangeLimits(
      info.total_frames > 0 ? info.total_frames : this.getSelectedTotalFrames()));
    this.cropOverlay = new CropOverlay(this.player);
    this.player.overlay = this.cropOverlay;
    this.settingsPanel = new SettingsPanel({
      crop: this.cropOverlay,
      storedSettings: () => this.settings,
      settingsSaved: (next) => { this.settings = next; },
      totalFrames: () => this.getSelectedTotalFrames(),
    });
    this.jobTable = new JobTable({
      select: (jobId) => this.selectJob(jobId),
      open: (jobId) => this.loadPreview(jobId),
    });
    i18n.apply();
    this.init();
  }

  static storedTheme() {
    try {
      const theme = localStorage.getItem('theme');
      return theme === null ? 'light' : theme;
    } catch (_) {
      return 'light';
    }
  }

  // =====================================================================================
  // Start-up, language, theme
  // =====================================================================================

  async init() {
    try {
      this.settings = await host.invoke('get_settings');
      this.settingsPanel.updateOutputDirLabel();
      await this.refreshSwfImportDir();
    } catch (err) {
      console.error('Failed to load settings:', err);
    }
    this.applyTheme();
    this.updateThemeMenuState();
    this.settingsPanel.start();
    document.querySelectorAll('.lang-option').forEach((node) => {
      node.classList.toggle('checked', node.getAttribute('data-lang') === i18n.locale);
    });
    this.setupDragDrop();
    this.cropOverlay.bind();
    setInterval(() => this.jobTable.refresh(), 1000);
    this.jobTable.refresh();
    this.checkForUpdate();
  }

  setLanguage(locale) {
    i18n.setLocale(locale);
    this.updateThemeMenuState();
    this.settingsPanel.relabel();
    this.jobTable.relabel();
    this.player.relabel();
    this.renderUpdatePanel();
    this.settingsPanel.updateFrameRangeLimits(this.getSelectedTotalFrames());
  }

  setTheme(theme) {
    if (theme !== 'dark' && theme !== 'light') return;
    this.currentTheme = theme;
    try {
      localStorage.setItem('theme', theme);
    } catch (_) { /* storage unavailable: the theme lasts for this page only */ }
    this.applyTheme();
    this.updateThemeMenuState();
  }

  toggleTheme() {
    this.setTheme(this.currentTheme === 'dark' ? 'light' : 'dark');
  }

  applyTheme() {
    document.body.classList.toggle('light-theme', this.currentTheme === 'light');
  }

  updateThemeMenuState() {
    document.querySelectorAll('.theme-option').forEach((node) => {
      node.classList.toggle('checked', node.getAttribute('data-theme') === this.currentTheme);
    });
  }

  // =====================================================================================
  // Dialogs and Preferences
  // =====================================================================================

  closeModal(id) {
    hide($(id));
  }

  exit() {
    window.close();
  }

  async openOutputFolder() {
    try {
      await host.invoke('open_output_folder');
    } catch (err) {
      console.error('Failed to open output folder:', err);
    }
  }

  // Selects `value` in a list; a value the list does not offer is added as an extra
  // choice, so a stored setting outside the offered ones is kept and can be saved again.
  static selectKeepingValue(select, value, label) {
    select.querySelectorAll('option.extra-option').forEach((opt) => opt.remove());
    const offered = Array.from(select.options).some((opt) => opt.value === value);
    if (!offered) {
      const opt = el('option', 'extra-option', label);
      opt.value = value;
      select.appendChild(opt);
    }
    select.value = value;
  }

  openSettings() {
    const s = this.settings;
    if (s) {
      $('set-output-dir').value = s.output_dir ?? '';
      if (s.default_format !== undefined && s.default_format !== null) {
        const fmt = typeof s.default_format === 'string' ? s.default_format.toLowerCase() : 'mp4';
        const label = I18N_STRINGS.en[`format.${fmt}`] ? i18n.t(`format.${fmt}`) : fmt;
        App.selectKeepingValue($('set-default-format'), fmt, label);
      }
      $('set-default-quality').value = String(s.default_quality || 80);
      const limit = String(s.max_concurrent_jobs || 1);
      App.selectKeepingValue($('set-max-concurrent'), limit, limit);
      $('set-ffmpeg-path').value = s.ffmpeg_path ?? '';
    }
    this.preferencesShown = App.readPreferencesForm();
    show($('modal-settings'), 'flex');
  }

  // The Preferences fields as a save sends them.
  static readPreferencesForm() {
    const ffmpeg = $('set-ffmpeg-path').value;
    return {
      output_dir: $('set-output-dir').value,
      default_format: $('set-default-format').value,
      default_quality: parseInt($('set-default-quality').value, 10),
      max_concurrent_jobs: parseInt($('set-max-concurrent').value, 10),
      ffmpeg_path: ffmpeg === '' ? null : ffmpeg,
    };
  }

  async browseOutputDir() {
    try {
      const current = $('set-output-dir').value || this.settings?.output_dir || '';
      const options = { directory: true };
      if (current) options.defaultPath = current;
      const chosen = await host.openDialog(options);
      if (typeof chosen === 'string' && chosen) $('set-output-dir').value = chosen;
    } catch (_) { /* a failing dialog leaves the field as it was */ }
  }

  async browseFfmpeg() {
    try {
      const current = $('set-ffmpeg-path').value || this.settings?.ffmpeg_path || '';
      const options = {};
      const start = current ? parentDir(current) : this.settings?.output_dir;
      if (start) options.defaultPath = start;
      // The FFmpeg program has an .exe name only on Windows; elsewhere any file is offered.
      if (/^Win/i.test(navigator.platform || '')) {
        options.filters = [{ name: i18n.t('dialog.ffmpeg'), extensions: ['exe'] }];
      }
      const chosen = await host.openDialog(options);
      if (typeof chosen === 'string' && chosen) $('set-ffmpeg-path').value = chosen;
    } catch (_) { /* a failing dialog leaves the field as it was */ }
  }

  // Sends the fields the user changed in the dialog, the others as the page now holds them
  // (the settings may have been saved since the dialog opened), and from then on holds the
  // record as saved, with what another instance saved merged in: so no save puts back a value
  // the user never changed here.
  async saveSettings() {
    const form = App.readPreferencesForm();
    const shown = this.preferencesShown || {};
    const held = this.settings || {};
    const pick = (key) => (form[key] !== shown[key] || !(key in held) ? form[key] : held[key]);
    const next = {
      output_dir: pick('output_dir'),
      default_format: pick('default_format'),
      default_quality: pick('default_quality'),
      max_concurrent_jobs: pick('max_concurrent_jobs'),
      ffmpeg_path: pick('ffmpeg_path'),
      recent_files: this.settings ? this.settings.recent_files : [],
      last_import_dir: this.settings ? this.settings.last_import_dir : null,
    };
    let saved;
    try {
      saved = await host.invoke('save_settings', { settings: next });
    } catch (err) {
      console.error('Failed to save settings:', err);
      return;
    }
    this.settings = saved;
    this.settingsPanel.jobOutputDir = saved.output_dir || null;
    this.settingsPanel.updateOutputDirLabel();
    this.closeModal('modal-settings');
  }

  // =====================================================================================
  // Selection, preview and the job actions
  // =====================================================================================

  async selectJob(jobId) {
    const table = this.jobTable;
    table.selectedJobId = jobId;
    table.render();
    const job = table.find(jobId);
    this.settingsPanel.updateFrameRangeLimits(job ? job.total_frames || 0 : 0, { clampValues: false });
    await this.loadPreview(jobId);
  }

  async loadPreview(jobId) {
    if (!this.jobTable.find(jobId)) return;
    await this.player.load(jobId);
  }

  // The highlighted movie's frame count: the job's, else the preview's, else 0.
  getSelectedTotalFrames() {
    const job = this.jobTable.find(this.jobTable.selectedJobId);
    if (job && job.total_frames > 0) return job.total_frames;
    const info = this.player.info;
    if (info && info.total_frames > 0) return info.total_frames;
    return 0;
  }

  clearSelectionAndPreview() {
    this.jobTable.selectedJobId = null;
    this.settingsPanel.updateFrameRangeLimits(0, { resetValues: true });
    this.player.reset();
  }

  getSettingsForJob(jobId) {
    const job = this.jobTable.find(jobId);
    return this.settingsPanel.settingsForMovie(job && job.total_frames > 0 ? job.total_frames : 0);
  }

  async removeSelected() {
    const table = this.jobTable;
    const targets = table.targetIds();
    if (targets.length === 0) return;
    const highlightRemoved = targets.includes(table.selectedJobId);
    try {
      for (const id of targets) {
        await host.invoke('remove_job', { jobId: id });
        table.checkedJobs.delete(id);
      }
    } catch (err) {
      console.error('Failed to remove job:', err);
      return;
    }
    if (highlightRemoved) table.selectedJobId = null;
    await table.refresh();
    if (!table.selectedJobId && table.jobs.length > 0) {
      await this.selectJob(table.jobs[0].job_id);
    } else if (!table.selectedJobId) {
      this.clearSelectionAndPreview();
    } else {
      table.render();
    }
  }

  async clearAll() {
    try {
      await host.invoke('clear_all_jobs');
    } catch (err) {
      console.error('Failed to clear:', err);
      return;
    }
    this.jobTable.checkedJobs.clear();
    this.clearSelectionAndPreview();
    this.jobTable.refresh();
  }

  async sendSettings(jobId) {
    try {
      await host.invoke('update_job_settings', { jobId, settings: this.getSettingsForJob(jobId) });
    } catch (err) {
      console.error(`Failed to update settings for ${jobId}:`, err);
    }
  }

  // The job list as it stands now, asked for afresh: the last poll can be up to a second old,
  // and a job it shows running may have ended since (the last poll's list when asking fails).
  async currentJobs() {
    await this.jobTable.refresh();
    return this.jobTable.jobs;
  }

  static isActive(job) {
    return job.status === 'Running' || job.status === 'Paused';
  }

  // A ticked row whose conversion is under way is left out of both the settings update and the
  // start: starting it again would restart it from its first frame.
  async startSelected() {
    const ticked = Array.from(this.jobTable.checkedJobs);
    if (ticked.length === 0) return;
    await this.currentJobs();
    const ids = ticked.filter((id) => {
      const job = this.jobTable.find(id);
      return !job || !App.isActive(job);
    });
    if (ids.length === 0) return;
    for (const id of ids) await this.sendSettings(id);
    try {
      await host.invoke('start_jobs', { jobIds: ids });
    } catch (err) {
      console.error('Failed to start jobs:', err);
      return;
    }
    this.jobTable.refresh();
  }

  async startAll() {
    for (const job of (await this.currentJobs()).slice()) {
      if (App.isActive(job)) continue;
      this.jobTable.checkedJobs.add(job.job_id);
      await this.sendSettings(job.job_id);
    }
    try {
      await host.invoke('start_all_jobs');
    } catch (err) {
      console.error('Failed to start jobs:', err);
      return;
    }
    this.jobTable.refresh();
  }

  async runForEach(command, statuses, failureText) {
    const ids = this.jobTable.targetIdsWithStatus(statuses);
    if (ids.length === 0) return;
    try {
      for (const id of ids) await host.invoke(command, { jobId: id });
    } catch (err) {
      console.error(failureText, err);
      return;
    }
    this.jobTable.refresh();
  }

  pauseSelected() {
    return this.runForEach('pause_job', ['Running'], 'Failed to pause:');
  }

  resumeSelected() {
    return this.runForEach('resume_job', ['Paused'], 'Failed to resume:');
  }

  cancelSelected() {
    return this.runForEach('cancel_job', ['Running', 'Paused'], 'Failed to cancel:');
  }

  async afterJobsAdded(beforeIds) {
    const table = this.jobTable;
    table.checkAddedSince(beforeIds);
    if (table.jobs.length === 0) {
      table.selectedJobId = null;
      this.settingsPanel.updateFrameRangeLimits(0, { resetValues: true });
      table.render();
      return;
    }
    if (table.jobs.length === 1) {
      await this.selectJob(table.jobs[0].job_id);
      return;
    }
    if (!table.selectedJobId || !table.find(table.selectedJobId)) {
      await this.selectJob(table.jobs[0].job_id);
      return;
    }
    table.render();
    this.settingsPanel.updateFrameRangeLimits(this.getSelectedTotalFrames());
  }

  // =====================================================================================
  // Adding files, folders and URLs
  // =====================================================================================

  async refreshSwfImportDir() {
    try {
      this.swfImportDefaultPath = await host.invoke('get_swf_import_dir');
    } catch (_) {
      this.swfImportDefaultPath = null;
    }
  }

  getSwfImportDefaultPath() {
    return this.swfImportDefaultPath ? this.swfImportDefaultPath : undefined;
  }

  // The common tail of every add; `reloadSettings` for the dialogs and drops, whose add
  // commands record the import folder in the settings.
  async addAndSettle(command, args, reloadSettings) {
    const before = this.jobTable.ids();
    await host.invoke(command, args);
    if (reloadSettings) {
      this.settings = await host.invoke('get_settings');
      await this.refreshSwfImportDir();
    }
    await this.jobTable.refresh();
    await this.afterJobsAdded(before);
  }

  async addFiles() {
    try {
      const options = {
        multiple: true,
        filters: [{ name: i18n.t('dialog.swfFiles'), extensions: ['swf', 'exe'] }],
      };
      const start = this.getSwfImportDefaultPath();
      if (start) options.defaultPath = start;
      const chosen = await host.openDialog(options);
      const paths = Array.isArray(chosen) ? chosen : (typeof chosen === 'string' ? [chosen] : []);
      if (paths.length === 0) return;
      await this.addAndSettle('add_files', { paths }, true);
    } catch (err) {
      console.error('Failed to add files:', err);
    }
  }

  async addFolder() {
    try {
      const options = { directory: true };
      const start = this.getSwfImportDefaultPath();
      if (start) options.defaultPath = start;
      const chosen = await host.openDialog(options);
      if (typeof chosen !== 'string' || !chosen) return;
      await this.addAndSettle('add_folder', { path: chosen }, true);
    } catch (err) {
      console.error('Failed to add folder:', err);
    }
  }

  addFromUrl() {
    $('inp-swf-url').value = '';
    const status = $('url-status');
    status.textContent = '';
    hide(status);
    $('btn-url-import').disabled = false;
    show($('modal-url'), 'flex');
    setTimeout(() => $('inp-swf-url').focus(), 50);
  }

  async confirmAddFromUrl() {
    const url = $('inp-swf-url').value.trim();
    const status = $('url-status');
    const button = $('btn-url-import');
    if (!url) {
      status.textContent = i18n.t('url.failed');
      show(status);
      return;
    }
    status.textContent = i18n.t('url.downloading');
    show(status);
    button.disabled = true;
    const before = this.jobTable.ids();
    try {
      await host.invoke('add_swf_from_url', { url });
      this.closeModal('modal-url');
      await this.jobTable.refresh();
      await this.afterJobsAdded(before);
    } catch (err) {
      console.error('Failed to add from URL:', err);
      status.textContent = `${i18n.t('url.failed')}: ${errorText(err)}`;
      show(status);
    } finally {
      button.disabled = false;
    }
  }

  static isAcceptedDrop(path) {
    const name = baseName(path);
    const dot = name.lastIndexOf('.');
    const ext = (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
    return ext === 'swf' || ext === 'exe';
  }

  async setupDragDrop() {
    const container = $('file-list-container');
    try {
      await host.listen('dragEnter', () => container.classList.add('drag-over'));
      await host.listen('dragLeave', () => container.classList.remove('drag-over'));
      await host.listen('drop', async (event) => {
        container.classList.remove('drag-over');
        const dropped = event && event.payload && event.payload.paths;
        if (!Array.isArray(dropped) || dropped.length === 0) return;
        const paths = dropped.filter((p) => App.isAcceptedDrop(p));
        if (paths.length === 0) return;
        try {
          await this.addAndSettle('add_files', { paths }, true);
        } catch (err) {
          console.error('Failed to add dropped files:', err);
        }
      });
    } catch (err) {
      console.error('Failed to set up drag and drop:', err);
    }
  }

  // =====================================================================================
  // About and software update
  // =====================================================================================

  showAbout() {
    show($('modal-about'), 'flex');
    if (!this.updateChecking && !this.updateInstalling) this.checkForUpdate();
    else this.renderUpdatePanel();
  }

  async checkForUpdate() {
    if (this.updateChecking || this.updateInstalling) return;
    this.updateChecking = true;
    this.updateError = null;
    this.renderUpdatePanel();
    try {
      this.updateInfo = await host.invoke('check_app_update_cmd');
      this.updateCheckDone = true;
    } catch (err) {
      this.updateError = errorText(err);
      console.error('Update check failed:', err);
    } finally {
      this.updateChecking = false;
      this.renderUpdatePanel();
    }
  }

  async installUpdate() {
    const info = this.updateInfo;
    if (!info || !info.updateAvailable || this.updateInstalling) return;
    const ok = await window.confirm(i18n.t('appUpdate.confirm', { version: info.latestVersion }));
    if (ok !== true) return;
    this.updateInstalling = true;
    this.updateError = null;
    this.renderUpdatePanel();
    try {
      await host.invoke('install_app_update', { downloadUrl: info.downloadUrl });
    } catch (err) {
      this.updateError = errorText(err);
      console.error('Update install failed:', err);
      this.updateInstalling = false;
      this.renderUpdatePanel();
    }
  }

  renderUpdatePanel() {
    const info = this.updateInfo;
    const dash = '\u2014';
    const available = !!(info && info.updateAvailable === true);
    const current = info && info.currentVersion ? String(info.currentVersion) : dash;
    $('update-current-version').textContent = current;
    $('about-current-version').textContent = current;
    $('update-latest-version').textContent = this.updateChecking ? i18n.t('appUpdate.checking')
      : (info && info.latestVersion ? String(info.latestVersion) : dash);
    if (available) show($('update-available-msg'));
    else hide($('update-available-msg'));
    const upToDate = this.updateCheckDone && !this.updateChecking && !available && !this.updateError;
    if (upToDate) show($('update-uptodate-msg'));
    else hide($('update-uptodate-msg'));
    const error = $('update-error-msg');
    if (this.updateError) {
      error.textContent = this.updateError;
      show(error);
    } else {
      error.textContent = '';
      hide(error);
    }
    const busy = this.updateChecking || this.updateInstalling;
    const check = $('btn-check-update');
    check.disabled = busy;
    check.textContent = i18n.t(this.updateChecking ? 'appUpdate.checking' : 'appUpdate.check');
    const install = $('btn-install-update');
    if (available) show(install);
    else hide(install);
    install.disabled = busy;
    install.textContent = i18n.t(this.updateInstalling ? 'appUpdate.installing' : 'appUpdate.install');
  }
}

const app = new App();
