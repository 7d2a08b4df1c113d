// The page's application object `app`: start-up, menus and dialogs, the job list and its
// actions, adding movies, the output settings panel, the preview player and About.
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
// The sound counts as the playback clock only while its position moves; a sound whose
// position stands this long (no output device, a stall) hands pacing back to the fixed rate.
const PREVIEW_SOUND_STALL_MS = 400;
// When the sound moves again after standing still, it is brought to the picture if the picture is
// further ahead than this (seconds); a smaller lead the sound makes up by itself.
const PREVIEW_RESYNC_SECS = 0.25;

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

class App {
  constructor() {
    this.jobs = [];
    this.selectedJobId = null;
    this.checkedJobs = new Set();
    this.settings = null;
    this.jobOutputDir = null;
    this.watermarkPath = null;
    this.swfImportDefaultPath = null;
    this.currentTheme = App.storedTheme();
    this._applyingPreset = false;

    // Polls overlap when an answer takes longer than a second; an answer older than the
    // one on screen is dropped.
    this._jobsRequestSeq = 0;
    this._jobsShownSeq = 0;

    this.previewInfo = null;
    this.previewPlaying = false;
    this.previewLoading = false;
    this.currentPreviewFrame = 0;
    this.previewPlaybackToken = 0;
    this.lastPreviewFrame = null;
    this.previewImageData = null;
    this.previewSeekDragging = false;
    this.cropDrag = null;
    this.previewAudio = new Audio();
    this.previewAudio.preload = 'auto';
    this.previewHasAudio = false;
    this.previewAudioEnabled = true;
    // What the last playback showed: pictures, skipped frames, and the largest distance in
    // seconds between the sound's position and the picture's time (read by the bench).
    this.previewPlaybackStats = null;
    // A newer load makes an older one drop its answers.
    this._previewLoadToken = 0;
    // The preview sound plays from a Blob URL of the fetched sound file; revoked on clear.
    this._previewAudioUrl = null;

    this.updateInfo = null;
    this.updateChecking = false;
    this.updateInstalling = false;
    this.updateError = null;
    this.updateCheckDone = false;

    this.bindJobTable();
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
      this.updateOutputDirLabel();
      await this.refreshSwfImportDir();
    } catch (err) {
      console.error('Failed to load settings:', err);
    }
    this.applyTheme();
    this.updateThemeMenuState();
    $('lbl-watermark').textContent = i18n.t('watermark.none');
    this.onFormatChange();
    this.updateTextWatermarkUi();
    document.querySelectorAll('.lang-option').forEach((node) => {
      node.classList.toggle('checked', node.getAttribute('data-lang') === i18n.locale);
    });
    this.setupDragDrop();
    this.setupCropDrag();
    setInterval(() => this.refreshJobs(), 1000);
    this.refreshJobs();
    this.checkForUpdate();
  }

  setLanguage(locale) {
    const watermarkName = this.watermarkPath ? baseName(this.watermarkPath) : null;
    i18n.setLocale(locale);
    this.updateThemeMenuState();
    this.updateOutputDirLabel();
    $('lbl-watermark').textContent = watermarkName ?? i18n.t('watermark.none');
    this.renderJobList();
    this.updateOverallProgress();
    if (!this.previewInfo && !this.previewLoading) {
      $('preview-placeholder-text').textContent = i18n.t('preview.selectFile');
    }
    this.updatePlayButton(this.previewPlaying);
    this.updatePreviewAudioButton();
    this.renderUpdatePanel();
    this.updateFrameRangeLimits(this.getSelectedTotalFrames());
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
    show($('modal-settings'), 'flex');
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
      const start = current ? this.parentDir(current) : this.settings?.output_dir;
      if (start) options.defaultPath = start;
      // The FFmpeg program has an .exe name only on Windows; elsewhere any file is offered.
      if (/^Win/i.test(navigator.platform || '')) {
        options.filters = [{ name: i18n.t('dialog.ffmpeg'), extensions: ['exe'] }];
      }
      const chosen = await host.openDialog(options);
      if (typeof chosen === 'string' && chosen) $('set-ffmpeg-path').value = chosen;
    } catch (_) { /* a failing dialog leaves the field as it was */ }
  }

  async saveSettings() {
    const ffmpeg = $('set-ffmpeg-path').value;
    const next = {
      output_dir: $('set-output-dir').value,
      default_format: $('set-default-format').value,
      default_quality: parseInt($('set-default-quality').value, 10),
      max_concurrent_jobs: parseInt($('set-max-concurrent').value, 10),
      ffmpeg_path: ffmpeg === '' ? null : ffmpeg,
      recent_files: this.settings ? this.settings.recent_files : [],
      last_import_dir: this.settings ? this.settings.last_import_dir : null,
    };
    try {
      await host.invoke('save_settings', { settings: next });
    } catch (err) {
      console.error('Failed to save settings:', err);
      return;
    }
    this.settings = next;
    this.jobOutputDir = next.output_dir || null;
    this.updateOutputDirLabel();
    this.closeModal('modal-settings');
  }

  // =====================================================================================
  // Shared rendering
  // =====================================================================================

  escapeHtml(value) {
    if (value === null || value === undefined) return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  renderStatusBadge(status) {
    const name = status || 'Pending';
    return el('span', `status-badge ${name.toLowerCase()}`, i18n.status(name));
  }

  formatContentType(type) {
    return i18n.contentType(type);
  }

  renderCompatCell(job) {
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
    badge.title = `${this.formatContentType(job.content_type)} | ${job.compat_summary ?? ''}`;
    return badge;
  }

  // =====================================================================================
  // Job list
  // =====================================================================================

  // Rows carry their job id as a data attribute; one set of listeners on the table body
  // serves every row.
  bindJobTable() {
    const body = $('file-list');
    body.addEventListener('click', (event) => {
      const row = event.target.closest('tr[data-job-id]');
      if (!row) return;
      const box = event.target.closest('input.row-check');
      if (box) {
        this.toggleJob(row.dataset.jobId, box);
        return;
      }
      this.selectJob(row.dataset.jobId);
    });
    body.addEventListener('dblclick', (event) => {
      const row = event.target.closest('tr[data-job-id]');
      if (!row || event.target.closest('input.row-check')) return;
      this.loadPreview(row.dataset.jobId);
    });
  }

  async refreshJobs() {
    const seq = ++this._jobsRequestSeq;
    let jobs;
    try {
      jobs = await host.invoke('get_jobs');
    } catch (err) {
      console.error('Failed to refresh jobs:', err);
      return;
    }
    if (seq < this._jobsShownSeq) return;
    this._jobsShownSeq = seq;
    this.jobs = Array.isArray(jobs) ? jobs : [];
    this.renderJobList();
    this.updateOverallProgress();
  }

  updateCheckAllBox() {
    const box = $('check-all');
    const total = this.jobs.length;
    const checked = this.jobs.filter((j) => this.checkedJobs.has(j.job_id)).length;
    box.checked = total > 0 && checked === total;
    box.indeterminate = checked > 0 && checked < total;
  }

  renderJobList() {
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
    for (const job of this.jobs) rows.appendChild(this.renderJobRow(job));
    body.replaceChildren(rows);
    this.updateCheckAllBox();
  }

  renderJobRow(job) {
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
    compatCell.appendChild(this.renderCompatCell(job));
    row.appendChild(compatCell);

    const statusCell = el('td', 'col-status');
    statusCell.appendChild(this.renderStatusBadge(status));
    row.appendChild(statusCell);

    const progressCell = el('td', 'col-progress');
    progressCell.appendChild(this.renderMiniProgress(job));
    row.appendChild(progressCell);
    return row;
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

  async selectJob(jobId) {
    this.selectedJobId = jobId;
    this.renderJobList();
    const job = this.jobs.find((j) => j.job_id === jobId);
    this.updateFrameRangeLimits(job ? job.total_frames || 0 : 0, { clampValues: false });
    await this.loadPreview(jobId);
  }

  toggleAll(box) {
    this.checkedJobs = box.checked ? new Set(this.jobs.map((j) => j.job_id)) : new Set();
    this.renderJobList();
  }

  toggleJob(jobId, box) {
    if (box.checked) this.checkedJobs.add(jobId);
    else this.checkedJobs.delete(jobId);
    this.updateCheckAllBox();
  }

  getTargetJobIds() {
    if (this.checkedJobs.size > 0) return Array.from(this.checkedJobs);
    if (this.selectedJobId) return [this.selectedJobId];
    return [];
  }

  getJobsWithStatus(statuses) {
    return this.getTargetJobIds().filter((id) => {
      const job = this.jobs.find((j) => j.job_id === id);
      return job && statuses.includes(job.status);
    });
  }

  clearSelectionAndPreview() {
    this.selectedJobId = null;
    this.updateFrameRangeLimits(0, { resetValues: true });
    this.resetPreview();
  }

  async removeSelected() {
    const targets = this.getTargetJobIds();
    if (targets.length === 0) return;
    const highlightRemoved = targets.includes(this.selectedJobId);
    try {
      for (const id of targets) {
        await host.invoke('remove_job', { jobId: id });
        this.checkedJobs.delete(id);
      }
    } catch (err) {
      console.error('Failed to remove job:', err);
      return;
    }
    if (highlightRemoved) this.selectedJobId = null;
    await this.refreshJobs();
    if (!this.selectedJobId && this.jobs.length > 0) {
      await this.selectJob(this.jobs[0].job_id);
    } else if (!this.selectedJobId) {
      this.clearSelectionAndPreview();
    } else {
      this.renderJobList();
    }
  }

  async clearAll() {
    try {
      await host.invoke('clear_all_jobs');
    } catch (err) {
      console.error('Failed to clear:', err);
      return;
    }
    this.checkedJobs.clear();
    this.clearSelectionAndPreview();
    this.refreshJobs();
  }

  async sendSettings(jobId) {
    try {
      await host.invoke('update_job_settings', { jobId, settings: this.getSettingsForJob(jobId) });
    } catch (err) {
      console.error(`Failed to update settings for ${jobId}:`, err);
    }
  }

  async startSelected() {
    const ids = Array.from(this.checkedJobs);
    if (ids.length === 0) return;
    for (const id of ids) await this.sendSettings(id);
    try {
      await host.invoke('start_jobs', { jobIds: ids });
    } catch (err) {
      console.error('Failed to start jobs:', err);
      return;
    }
    this.refreshJobs();
  }

  async startAll() {
    for (const job of this.jobs.slice()) {
      if (job.status === 'Running' || job.status === 'Paused') continue;
      this.checkedJobs.add(job.job_id);
      await this.sendSettings(job.job_id);
    }
    try {
      await host.invoke('start_all_jobs');
    } catch (err) {
      console.error('Failed to start jobs:', err);
      return;
    }
    this.refreshJobs();
  }

  async runForEach(command, statuses, failureText) {
    const ids = this.getJobsWithStatus(statuses);
    if (ids.length === 0) return;
    try {
      for (const id of ids) await host.invoke(command, { jobId: id });
    } catch (err) {
      console.error(failureText, err);
      return;
    }
    this.refreshJobs();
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
    for (const job of this.jobs) {
      if (!beforeIds.has(job.job_id)) this.checkedJobs.add(job.job_id);
    }
    if (this.jobs.length === 0) {
      this.selectedJobId = null;
      this.updateFrameRangeLimits(0, { resetValues: true });
      this.renderJobList();
      return;
    }
    if (this.jobs.length === 1) {
      await this.selectJob(this.jobs[0].job_id);
      return;
    }
    if (!this.selectedJobId || !this.jobs.some((j) => j.job_id === this.selectedJobId)) {
      await this.selectJob(this.jobs[0].job_id);
      return;
    }
    this.renderJobList();
    this.updateFrameRangeLimits(this.getSelectedTotalFrames());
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
    const before = new Set(this.jobs.map((j) => j.job_id));
    await host.invoke(command, args);
    if (reloadSettings) {
      this.settings = await host.invoke('get_settings');
      await this.refreshSwfImportDir();
    }
    await this.refreshJobs();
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
    const before = new Set(this.jobs.map((j) => j.job_id));
    try {
      await host.invoke('add_swf_from_url', { url });
      this.closeModal('modal-url');
      await this.refreshJobs();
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
  // Output settings panel
  // =====================================================================================

  currentFormat() {
    return $('sel-format').value;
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
    if (!this._applyingPreset) $('sel-preset').value = 'custom';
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
    if (!this._applyingPreset) $('sel-preset').value = 'custom';
  }

  onFpsChange() {
    if (!this._applyingPreset) $('sel-preset').value = 'custom';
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

  getSelectedTotalFrames() {
    const job = this.jobs.find((j) => j.job_id === this.selectedJobId);
    if (job && job.total_frames > 0) return job.total_frames;
    if (this.previewInfo && this.previewInfo.total_frames > 0) return this.previewInfo.total_frames;
    return 0;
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
    const m = this.getSelectedTotalFrames();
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

  readCropFromUi() {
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

  onCropToggle() {
    const on = $('chk-crop').checked;
    if (on) show($('crop-options'), 'flex');
    else hide($('crop-options'));
    const initial = ['inp-crop-x', 'inp-crop-y', 'inp-crop-w', 'inp-crop-h']
      .map((id) => $(id).value).join(',') === '0,0,100,100';
    if (on && this.lastPreviewFrame && initial) {
      const f = this.lastPreviewFrame;
      this.applyCropRectToUi({ x: 0, y: 0, width: f.width, height: f.height });
    }
    this.paintPreview();
    this.updateCropModeUi();
  }

  onCropInputsChange() {
    if ($('chk-crop').checked) this.paintPreview();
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
      $('lbl-watermark').textContent = baseName(chosen);
      this.updateWatermarkUi();
    } catch (err) {
      console.error('Failed to select watermark:', err);
    }
  }

  clearWatermark() {
    this.watermarkPath = null;
    $('lbl-watermark').textContent = i18n.t('watermark.none');
    this.updateWatermarkUi();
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
      crop: this.readCropFromUi(),
      alpha_channel: format === 'avi_alpha',
      output_dir: this.jobOutputDir,
      background_color: this.readBgColorFromUi(),
      export_audio_sidecar: $('chk-export-audio-sidecar').checked,
      text_watermark: this.readTextWatermarkFromUi(),
    };
  }

  getSettingsForJob(jobId) {
    const settings = this.getBatchSettings();
    const job = this.jobs.find((j) => j.job_id === jobId);
    const total = job && job.total_frames > 0 ? job.total_frames : 0;
    return { ...settings, ...this.frameRangeToBackend(this.readFrameRangeFromUi(), total) };
  }

  parentDir(filePath) {
    if (!filePath) return undefined;
    const text = String(filePath);
    const cut = Math.max(text.lastIndexOf('\\'), text.lastIndexOf('/'));
    if (cut < 0) return text;
    if (cut < text.length - 1) return text.slice(0, cut);
    return text;
  }

  updateOutputDirLabel() {
    const label = $('lbl-output-dir');
    const folder = this.jobOutputDir || this.settings?.output_dir;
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
      const shown = this.jobOutputDir || this.settings?.output_dir;
      if (shown) options.defaultPath = shown;
      const chosen = await host.openDialog(options);
      if (typeof chosen !== 'string' || !chosen) return;
      if (this.settings) {
        const next = { ...this.settings, output_dir: chosen };
        await host.invoke('save_settings', { settings: next });
        this.settings = next;
      }
      this.jobOutputDir = chosen;
      this.updateOutputDirLabel();
    } catch (err) {
      console.error('Failed to select output dir:', err);
    }
  }

  // =====================================================================================
  // Preview player and crop selection
  // =====================================================================================

  async loadPreview(jobId) {
    if (!this.jobs.some((j) => j.job_id === jobId)) return;
    const token = ++this._previewLoadToken;
    const current = () => token === this._previewLoadToken;
    this.stopPreviewPlayback();
    this.previewLoading = true;
    this.showPreviewLoading();
    try {
      const detail = await host.invoke('get_job_detail', { jobId });
      if (!current()) return;
      const path = detail && detail.swf_info && detail.swf_info.file_path;
      if (!path) throw new Error('Missing SWF path for preview');
      const info = await host.invoke('load_preview', { path });
      if (!current()) return;
      this.previewInfo = info;
      this.currentPreviewFrame = 0;
      await this.loadPreviewAudio(token);
      if (!current()) return;
      this.showPreviewControls(info);
      this.updateFrameRangeLimits(info.total_frames > 0 ? info.total_frames : this.getSelectedTotalFrames());
      await this.refreshPreviewFrame(token);
    } catch (err) {
      if (!current()) return;
      console.error('Failed to load preview:', err);
      this.resetPreview();
    } finally {
      if (current()) this.previewLoading = false;
    }
  }

  async loadPreviewAudio(token) {
    this.clearPreviewAudio();
    try {
      const path = await host.invoke('get_preview_audio_path');
      if (!path || token !== this._previewLoadToken) return;
      // The web view cannot play media from the asset scheme itself, so the file is
      // fetched and played from a Blob URL.
      const response = await fetch(host.convertFileSrc(path));
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const blob = await response.blob();
      if (token !== this._previewLoadToken) return;
      this._previewAudioUrl = URL.createObjectURL(blob);
      this.previewAudio.src = this._previewAudioUrl;
      this.previewAudio.muted = !this.previewAudioEnabled;
      this.previewHasAudio = true;
      this.syncPreviewAudioTime();
      this.updatePreviewAudioButton();
    } catch (err) {
      console.warn('Preview audio unavailable:', err);
    }
  }

  clearPreviewAudio() {
    try {
      this.previewAudio.pause();
      this.previewAudio.removeAttribute('src');
      this.previewAudio.load();
    } catch (_) { /* the element lets go of the file either way */ }
    if (this._previewAudioUrl) {
      URL.revokeObjectURL(this._previewAudioUrl);
      this._previewAudioUrl = null;
    }
    this.previewHasAudio = false;
    this.updatePreviewAudioButton();
  }

  syncPreviewAudioTime() {
    if (!this.previewHasAudio || !this.previewInfo) return;
    const f = this.previewInfo.fps > 0 ? this.previewInfo.fps : 12;
    if (!(f > 0)) return;
    const target = this.currentPreviewFrame / f;
    try {
      if (Number.isFinite(target) && Math.abs(this.previewAudio.currentTime - target) > 0.05) {
        this.previewAudio.currentTime = Math.max(0, target);
      }
    } catch (_) { /* seeking the element may fail before it has loaded */ }
  }

  playPreviewAudio() {
    if (!this.previewHasAudio) return;
    this.syncPreviewAudioTime();
    const played = this.previewAudio.play();
    if (played && played.catch) played.catch((err) => console.warn('Preview audio play failed:', err));
  }

  pausePreviewAudio() {
    if (!this.previewHasAudio) return;
    try {
      this.previewAudio.pause();
    } catch (_) { /* ignored */ }
  }

  togglePreviewAudio() {
    if (!this.previewHasAudio) return;
    this.previewAudioEnabled = !this.previewAudioEnabled;
    this.previewAudio.muted = !this.previewAudioEnabled;
    this.updatePreviewAudioButton();
  }

  updatePreviewAudioButton() {
    const button = $('btn-preview-audio');
    button.disabled = !this.previewHasAudio;
    button.classList.toggle('is-muted', this.previewHasAudio && !this.previewAudioEnabled);
    button.title = i18n.t(this.previewAudioEnabled ? 'preview.mute' : 'preview.unmute');
  }

  // One picture of the loaded movie: step 'current', 'next' or a frame number. Through the
  // host's byte route when it has one, else through the frame commands.
  async fetchPreviewFrame(step) {
    const id = this.previewInfo && this.previewInfo.id;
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

  async refreshPreviewFrame(token) {
    try {
      const frame = await this.fetchPreviewFrame('current');
      if (token !== undefined && token !== this._previewLoadToken) return;
      this.updatePreviewFrameDisplay(frame);
    } catch (err) {
      console.error('Failed to render preview frame:', err);
    }
  }

  updatePreviewFrameDisplay(frame) {
    this.currentPreviewFrame = frame.frame;
    this.lastPreviewFrame = frame;
    this.paintPreview();
    this.syncPreviewTimeline(frame.frame);
  }

  paintPreview() {
    const frame = this.lastPreviewFrame;
    if (!frame) return;
    const canvas = $('preview-canvas');
    if (canvas.width !== frame.width || canvas.height !== frame.height) {
      canvas.width = frame.width;
      canvas.height = frame.height;
      this.previewImageData = null;
    }
    show($('preview-stage'));
    show(canvas);
    const ctx = canvas.getContext('2d');
    if (!this.previewImageData) this.previewImageData = ctx.createImageData(canvas.width, canvas.height);
    this.previewImageData.data.set(frame.rgba);
    ctx.putImageData(this.previewImageData, 0, 0);
    this.drawCropOverlay(ctx, frame);
    this.updateCropModeUi();
  }

  formatPreviewTime(seconds) {
    let s = Number.isFinite(seconds) ? seconds : 0;
    s = Math.floor(Math.max(0, s));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const sec = s % 60;
    const two = (v) => String(v).padStart(2, '0');
    return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
  }

  syncPreviewTimeline(frame) {
    const info = this.previewInfo;
    if (!info) return;
    const f = Math.max(1, info.fps || 1);
    const n = info.total_frames || 1;
    if (!this.previewSeekDragging) {
      const seek = $('preview-seek');
      seek.max = String(n - 1);
      seek.value = String(clamp(frame, 0, n - 1));
    }
    $('preview-time-current').textContent = this.formatPreviewTime(frame / f);
    $('preview-time-total').textContent = this.formatPreviewTime(
      info.duration_secs > 0 ? info.duration_secs : (n - 1) / f);
  }

  previewPlay() {
    if (!this.previewInfo || this.previewLoading) return;
    if (this.previewPlaying) this.stopPreviewPlayback();
    else this.startPreviewPlayback();
  }

  // Playback. With sound, the picture follows the sound's position: each request asks for the
  // frame the sound will have reached when the picture arrives, skipping frames rather than
  // falling behind, with up to two requests on their way so that the time a picture takes to
  // travel does not set the rate. Without sound (or while the sound stands still) it asks for a
  // picture every 1000 / r ms on a fixed schedule, one request at a time, r being the movie's
  // rate (12 when unknown) capped at 24, and each picture is the frame the movie's own clock has
  // reached, so a movie faster than 24 frames a second skips frames instead of slowing down.
  // Either way at most 24 pictures a second are asked for.
  async startPreviewPlayback() {
    if (!this.previewInfo || this.previewPlaying) return;
    this.previewPlaying = true;
    this.updatePlayButton(true);
    const token = ++this.previewPlaybackToken;
    const info = this.previewInfo;
    const fps = info.fps > 0 ? info.fps : 12;
    const total = Math.max(1, info.total_frames || 1);
    const delay = Math.max(42, Math.round(1000 / Math.min(fps, PREVIEW_MAX_RATE)));
    const going = () => this.previewPlaying && token === this.previewPlaybackToken && this.previewInfo === info;
    const stats = { shown: 0, skipped: 0, followed: 0, maxGap: 0, gaps: [], started: performance.now() };
    this.previewPlaybackStats = stats;
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    let due = performance.now() + delay;  // the fixed schedule's next step
    // The fixed schedule's movie clock: the frame it showed at `at` (ms); started when the
    // schedule takes over, and again when the movie wraps to frame 0.
    let clock = null;
    // The rate cap as a schedule of slots 1000 / 24 ms apart: a request that wakes a little late
    // does not push every later slot back, which would ask for fewer than 24 pictures a second
    // and make the sound skip frames it had time for.
    const capStep = 1000 / PREVIEW_MAX_RATE;
    let capDue = -Infinity;
    let latency = 0;  // ms a picture takes to arrive, smoothed
    const sound = { position: -1, movedAt: performance.now(), followed: false };
    // Where the sound is at `now`: its last reported position carried on by the time since it was
    // reported, since some web views move an element's position only in steps of about 100 ms.
    const soundAt = (now) => sound.position
      + (Math.min(now - sound.movedAt, PREVIEW_SOUND_STALL_MS) / 1000) * (this.previewAudio.playbackRate || 1);
    // Requests on their way: each answer is shown only when no later request was shown before it.
    const flight = { count: 0, asked: this.currentPreviewFrame, seq: 0, shownSeq: 0, failed: false, wake: null };
    const show = (frame, following) => {
      this.updatePreviewFrameDisplay(frame);
      stats.shown += 1;
      if (frame.frame === 0 && this.previewHasAudio) {
        try {
          this.previewAudio.currentTime = 0;
        } catch (_) { /* ignored */ }
        this.playPreviewAudio();
      } else if (following) {
        stats.followed += 1;
        const gap = Math.abs(soundAt(performance.now()) - frame.frame / fps);
        stats.maxGap = Math.max(stats.maxGap, gap);
        stats.gaps.push(gap);
      }
    };
    const fail = (err) => {
      if (!going() || flight.failed) return;
      flight.failed = true;
      console.error('Failed to advance preview:', err);
      this.stopPreviewPlayback();
    };
    const measured = (askedAt) => {
      const took = performance.now() - askedAt;
      latency = latency === 0 ? took : 0.7 * latency + 0.3 * took;
    };
    // Sends one request of the sound-paced mode without waiting for it.
    const send = (step) => {
      const seq = ++flight.seq;
      const askedAt = performance.now();
      flight.count += 1;
      this.fetchPreviewFrame(step).then((frame) => {
        measured(askedAt);
        if (going() && seq > flight.shownSeq) {
          flight.shownSeq = seq;
          show(frame, true);
        }
      }, fail).finally(() => {
        flight.count -= 1;
        if (flight.wake) flight.wake();
      });
    };
    // Waits `ms`, or less when an answer arrives meanwhile.
    const pause = (ms) => new Promise((resolve) => {
      const timer = setTimeout(() => { flight.wake = null; resolve(); }, ms);
      flight.wake = () => { clearTimeout(timer); flight.wake = null; resolve(); };
    });
    this.playPreviewAudio();
    while (going()) {
      const now = performance.now();
      const audio = this.previewAudio;
      const playing = this.previewHasAudio && !audio.paused && !audio.ended;
      if (playing && audio.currentTime !== sound.position) {
        sound.position = audio.currentTime;
        sound.movedAt = now;
      }
      const following = playing && now - sound.movedAt < PREVIEW_SOUND_STALL_MS;
      if (following && !sound.followed && flight.asked / fps - soundAt(now) > PREVIEW_RESYNC_SECS) {
        // The sound stood still while the picture went on: it starts again at the picture.
        try {
          audio.currentTime = flight.asked / fps;
        } catch (_) { /* the element keeps its position */ }
        sound.position = audio.currentTime;
        sound.movedAt = now;
      }
      sound.followed = following;
      if (following) {
        clock = null;
        const heard = soundAt(now);
        let target = Math.round((heard + latency / 1000) * fps);
        const wraps = target >= total;
        if (wraps) target = 0;
        const ahead = wraps ? flight.asked !== 0 : target > flight.asked;
        const capWait = capDue - now;
        if (!ahead || flight.count >= 2 || capWait > 0) {
          // Until the sound is half a frame short of the next frame's time, an answer arrives,
          // or the rate cap lets the next request go.
          const untilNext = ((flight.asked + 0.5) / fps - heard) * 1000 - latency;
          await pause(clamp(Math.max(untilNext, capWait), 4, delay));
          continue;
        }
        if (!wraps && target > flight.asked + 1) stats.skipped += 1;
        flight.asked = target;
        // The next slot follows the one just used; a request up to half a slot late keeps the
        // schedule, a later one (after a stall) starts it again from now.
        capDue = Math.max(capDue + capStep, now + capStep / 2);
        send(target);
        continue;
      }
      if (!clock) clock = { at: now, frame: flight.asked };
      if (flight.count > 0) {
        await pause(delay);
        continue;
      }
      if (now < due) {
        await sleep(due - now);
        continue;
      }
      // A schedule that fell more than a step behind starts again from now.
      due = now - due > delay ? now + delay : due + delay;
      // The frame the clock will have reached when the picture arrives.
      let target = clock.frame + Math.round(((now - clock.at + latency) / 1000) * fps);
      if (target >= total) {
        target = 0;
        clock = { at: now, frame: 0 };
      }
      if (target === flight.asked) continue;  // the clock is still on the frame shown
      const next = (flight.asked + 1) % total;
      if (target !== next) stats.skipped += 1;
      const askedAt = now;
      let frame;
      try {
        frame = await this.fetchPreviewFrame(target === next ? 'next' : target);
      } catch (err) {
        fail(err);
        return;
      }
      if (!going()) return;
      measured(askedAt);
      flight.asked = frame.frame;
      flight.shownSeq = ++flight.seq;
      show(frame, false);
    }
  }

  stopPreviewPlayback() {
    this.previewPlaying = false;
    this.previewPlaybackToken += 1;
    this.pausePreviewAudio();
    this.updatePlayButton(false);
  }

  updatePlayButton(playing) {
    const button = $('btn-play');
    button.textContent = playing ? '\u25AE\u25AE' : '\u25B6';
    button.title = i18n.t(playing ? 'preview.pause' : 'preview.play');
    button.disabled = !this.previewInfo;
  }

  previewSeekInput(value) {
    if (!this.previewInfo) return;
    this.previewSeekDragging = true;
    this.stopPreviewPlayback();
    const f = Math.max(1, this.previewInfo.fps || 1);
    $('preview-time-current').textContent = this.formatPreviewTime(Math.max(0, Number(value) || 0) / f);
  }

  previewSeekCommit(value) {
    if (!this.previewInfo) return;
    this.previewSeekDragging = false;
    this.seekPreview(Math.max(0, Number(value) || 0));
  }

  async seekPreview(frame) {
    if (!this.previewInfo) return;
    this.stopPreviewPlayback();
    try {
      const answer = await this.fetchPreviewFrame(Math.floor(frame));
      this.updatePreviewFrameDisplay(answer);
      this.syncPreviewAudioTime();
    } catch (err) {
      console.error('Failed to seek:', err);
    }
  }

  stageSize(frame) {
    const info = this.previewInfo || {};
    return [Math.max(1, info.width || frame.width), Math.max(1, info.height || frame.height)];
  }

  previewRectToSource(rect) {
    const frame = this.lastPreviewFrame;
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
    const frame = this.lastPreviewFrame;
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
    if (!this.lastPreviewFrame) return null;
    const canvas = $('preview-canvas');
    const box = canvas.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return null;
    const x = roundHalfUp(((event.clientX - box.left) * canvas.width) / box.width);
    const y = roundHalfUp(((event.clientY - box.top) * canvas.height) / box.height);
    return { x: clamp(x, 0, canvas.width), y: clamp(y, 0, canvas.height) };
  }

  dragRect(frame) {
    const d = this.cropDrag;
    const left = Math.max(0, Math.min(d.x0, d.x1));
    const top = Math.max(0, Math.min(d.y0, d.y1));
    const right = Math.min(frame.width, Math.max(d.x0, d.x1));
    const bottom = Math.min(frame.height, Math.max(d.y0, d.y1));
    return { x: left, y: top, width: Math.max(1, right - left), height: Math.max(1, bottom - top) };
  }

  activeCropRect(frame) {
    if (this.cropDrag) return this.dragRect(frame);
    const crop = this.readCropFromUi();
    return crop ? this.sourceRectToPreview(crop) : null;
  }

  drawCropOverlay(ctx, frame) {
    const r = this.activeCropRect(frame);
    if (!r) return;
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

  updateCropModeUi() {
    const on = $('chk-crop').checked && !!this.lastPreviewFrame;
    $('preview-canvas').classList.toggle('crop-mode', on);
    const hint = $('preview-crop-hint');
    hint.classList.toggle('visible', on);
    hint.textContent = i18n.t('preview.cropHint');
  }

  applyCropRectToUi(rect) {
    if (!this.lastPreviewFrame) return;
    const r = this.previewRectToSource(rect);
    $('chk-crop').checked = true;
    show($('crop-options'), 'flex');
    $('inp-crop-x').value = String(r.x);
    $('inp-crop-y').value = String(r.y);
    $('inp-crop-w').value = String(r.width);
    $('inp-crop-h').value = String(r.height);
    this.updateCropModeUi();
  }

  setupCropDrag() {
    const canvas = $('preview-canvas');
    if (canvas.dataset.cropBound) return;
    canvas.dataset.cropBound = '1';
    canvas.addEventListener('mousedown', (event) => {
      if (event.button !== 0 || !$('chk-crop').checked || !this.lastPreviewFrame) return;
      event.preventDefault();
      const p = this.frameCoordsFromEvent(event);
      if (!p) return;
      this.stopPreviewPlayback();
      this.cropDrag = { x0: p.x, y0: p.y, x1: p.x, y1: p.y };
      this.paintPreview();
    });
    window.addEventListener('mousemove', (event) => {
      if (!this.cropDrag) return;
      const p = this.frameCoordsFromEvent(event);
      if (!p) return;
      this.cropDrag.x1 = p.x;
      this.cropDrag.y1 = p.y;
      this.paintPreview();
    });
    window.addEventListener('mouseup', (event) => {
      if (event.button !== 0 || !this.cropDrag) return;
      const p = this.frameCoordsFromEvent(event);
      if (p) {
        this.cropDrag.x1 = p.x;
        this.cropDrag.y1 = p.y;
      }
      const frame = this.lastPreviewFrame;
      const rect = frame ? this.dragRect(frame) : null;
      this.cropDrag = null;
      if (rect && rect.width >= 2 && rect.height >= 2) this.applyCropRectToUi(rect);
      this.paintPreview();
    });
  }

  showPreviewLoading() {
    this.stopPreviewPlayback();
    this.clearPreviewAudio();
    this.lastPreviewFrame = null;
    this.previewImageData = null;
    this.previewSeekDragging = false;
    this.cropDrag = null;
    show($('preview-placeholder'));
    $('preview-placeholder-text').textContent = i18n.t('preview.loading');
    hide($('preview-stage'));
    hide($('preview-canvas'));
    hide($('preview-controls'));
    this.updatePlayButton(false);
    $('preview-canvas').classList.remove('crop-mode');
    $('preview-crop-hint').classList.remove('visible');
  }

  resetPreview() {
    this._previewLoadToken += 1;
    this.previewLoading = false;
    this.showPreviewLoading();
    this.previewInfo = null;
    this.currentPreviewFrame = 0;
    $('preview-placeholder-text').textContent = i18n.t('preview.selectFile');
    this.updatePlayButton(false);
  }

  showPreviewControls(info) {
    hide($('preview-placeholder'));
    show($('preview-stage'));
    show($('preview-controls'), 'flex');
    const seek = $('preview-seek');
    seek.min = '0';
    seek.max = String(Math.max(0, (info.total_frames || 0) - 1));
    seek.value = '0';
    const w = info.width || 0;
    const h = info.height || 0;
    $('inp-crop-x').max = String(Math.max(0, w - 1));
    $('inp-crop-y').max = String(Math.max(0, h - 1));
    $('inp-crop-w').max = String(Math.max(1, w));
    $('inp-crop-h').max = String(Math.max(1, h));
    this.syncPreviewTimeline(0);
    this.updatePreviewAudioButton();
    this.updatePlayButton(false);
    this.updateCropModeUi();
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
