// Translations of the page (English and Simplified Chinese) and the translator `i18n`.
// Every text the page shows comes from these tables; texts that arrive from the back end
// (file names, errors, summaries, versions) are shown as they come, except content types.

const I18N_STRINGS = {
  en: {
    'app.title': 'Tarnwick SWF Converter',

    'menu.file': 'File',
    'menu.convert': 'Convert',
    'menu.tools': 'Tools',
    'menu.settings': 'Settings',
    'menu.help': 'Help',
    'menu.file.addFiles': 'Add SWF Files...',
    'menu.file.addFolder': 'Add Folder...',
    'menu.file.addUrl': 'Add from URL...',
    'menu.file.removeSelected': 'Remove Selected',
    'menu.file.clearAll': 'Clear All',
    'menu.file.exit': 'Exit',
    'menu.convert.convertAll': 'Convert All',
    'menu.convert.pause': 'Pause',
    'menu.convert.resume': 'Resume',
    'menu.convert.cancel': 'Cancel',
    'menu.tools.openOutputFolder': 'Open Output Folder',
    'menu.settings.preferences': 'Preferences...',
    'menu.settings.theme': 'Theme',
    'menu.settings.themeDark': 'Dark',
    'menu.settings.themeLight': 'Light',
    'menu.help.about': 'About',
    'menu.help.language': 'Language',
    'menu.help.langEn': 'English',
    'menu.help.langZh': '中文',

    'toolbar.add': 'Add',
    'toolbar.remove': 'Remove',
    'toolbar.clear': 'Clear',
    'toolbar.convertAll': 'Convert All',
    'toolbar.theme': 'Theme',
    'toolbar.settings': 'Settings',
    'toolbar.addTitle': 'Add SWF Files',
    'toolbar.removeTitle': 'Remove Selected',
    'toolbar.clearTitle': 'Clear All',
    'toolbar.convertAllTitle': 'Convert All',
    'toolbar.themeTitle': 'Toggle Light/Dark Theme',
    'toolbar.settingsTitle': 'Settings',

    'panel.fileList': 'File List',
    'panel.preview': 'Preview',
    'panel.outputSettings': 'Output Settings',

    'table.fileName': 'File Name',
    'table.size': 'Size',
    'table.dimensions': 'Dimensions',
    'table.frames': 'Frames',
    'table.fps': 'FPS',
    'table.compat': 'Compat',
    'table.status': 'Status',
    'table.progress': 'Progress',

    'fileCount.zero': '0 files',
    'fileCount.one': '{count} file',
    'fileCount.many': '{count} files',

    'empty.dragDrop': 'Drag & drop SWF files here or click "Add" to begin',

    'overall.ready': 'Ready',
    'overall.converting': 'Converting... {completed}/{total} completed',
    'overall.completedFailed': '{completed} completed, {failed} failed',
    'overall.allSuccess': 'All {total} files converted successfully',
    'overall.partialCompleted': '{completed}/{total} completed',

    'preview.selectFile': 'Select a file to preview',
    'preview.loading': 'Loading preview...',
    'preview.play': 'Play',
    'preview.pause': 'Pause',
    'preview.position': 'Preview position',
    'preview.mute': 'Mute preview audio',
    'preview.unmute': 'Enable preview audio',
    'preview.cropHint': 'Drag on preview to set crop',

    'settings.format': 'Format:',
    'settings.resolution': 'Resolution:',
    'settings.quality': 'Quality:',
    'settings.fps': 'FPS:',
    'settings.frameRange': 'Frame Range:',
    'settings.frameTo': 'to',
    'settings.preset': 'Preset:',
    'settings.exportAudio': 'Export Audio:',
    'settings.exportAudioSidecar': 'Also save MP3 track',
    'settings.background': 'Background:',
    'settings.backgroundEnable': 'Fill color',
    'settings.crop': 'Crop:',
    'settings.cropEnable': 'Enable',
    'settings.textWatermark': 'Text Mark:',
    'settings.textWatermarkPlaceholder': 'Optional text...',
    'settings.textSize': 'Text Size:',
    'settings.textColor': 'Color:',
    'settings.textOutlineColor': 'Outline:',
    'settings.watermark': 'Watermark:',
    'settings.watermarkSelect': 'Select Image...',
    'settings.watermarkClear': 'Clear',
    'settings.position': 'Position:',
    'settings.opacity': 'Opacity:',
    'settings.size': 'Size:',
    'settings.outputFolder': 'Output Folder:',
    'settings.browse': 'Browse...',
    'settings.startConvert': 'Start Convert',

    'crop.x': 'X',
    'crop.y': 'Y',
    'crop.w': 'W',
    'crop.h': 'H',

    'format.mp4': 'MP4 (H.264)',
    'format.avi': 'AVI (MPEG-4)',
    'format.avi_alpha': 'AVI with Alpha (RGBA)',
    'format.mov': 'MOV (ProRes)',
    'format.flv': 'FLV',
    'format.wmv': 'WMV',
    'format.mkv': 'MKV (VP9)',
    'format.gif': 'Animated GIF',
    'format.png_seq': 'PNG Sequence',
    'format.bmp_seq': 'BMP Sequence',
    'format.jpg_seq': 'JPG Sequence',
    'format.tiff_seq': 'TIFF Sequence',
    'format.mpeg': 'MPEG (DVD)',
    'format.3gp': '3GP (Mobile)',
    'format.mp3': 'MP3 (Audio)',
    'format.wav': 'WAV (Audio)',

    'preset.custom': 'Custom',
    'preset.iphone': 'iPhone / iPod (720p)',
    'preset.ipod': 'iPod Classic',
    'preset.psp': 'PSP Movie',
    'preset.3gp': '3GP Mobile',
    'preset.mpegDvd': 'MPEG DVD',

    'url.title': 'Add SWF from URL',
    'url.label': 'SWF URL:',
    'url.placeholder': 'https://example.com/file.swf',
    'url.cancel': 'Cancel',
    'url.add': 'Add',
    'url.downloading': 'Downloading…',
    'url.failed': 'Failed to add from URL',

    'resolution.original': 'Original',
    'resolution.7680x4320': '7680 x 4320 (8K UHD)',
    'resolution.3840x2160': '3840 x 2160 (4K UHD)',
    'resolution.2560x1440': '2560 x 1440 (QHD)',
    'resolution.1920x1080': '1920 x 1080 (Full HD)',
    'resolution.1280x720': '1280 x 720 (HD)',
    'resolution.854x480': '854 x 480 (SD)',
    'resolution.640x360': '640 x 360',
    'resolution.custom': 'Custom...',
    'resolution.width': 'Width',
    'resolution.height': 'Height',

    'fps.original': 'Original',

    'frame.start': 'Start',
    'frame.end': 'End',
    'frame.rangeHintEmpty': 'Select a file to see max frames',
    'frame.rangeHint': '1 – {max} for selected file (applies to all checked; clear both = all frames)',

    'watermark.none': 'None',
    'watermark.bottom_right': 'Bottom Right',
    'watermark.bottom_left': 'Bottom Left',
    'watermark.top_right': 'Top Right',
    'watermark.top_left': 'Top Left',
    'watermark.center': 'Center',

    'output.default': 'Default',

    'status.Pending': 'Pending',
    'status.Running': 'Running',
    'status.Paused': 'Paused',
    'status.Completed': 'Completed',
    'status.Failed': 'Failed',
    'status.Cancelled': 'Cancelled',

    'compat.recommended': 'Recommended',
    'compat.tryAnyway': 'Try anyway',
    'compat.notRecommended': 'Not recommended',

    'contentType.staticBanner': 'Static Banner/Ad',
    'contentType.timelineAnimation': 'Timeline Animation',
    'contentType.courseware': 'Courseware/MG Animation',
    'contentType.game': 'ActionScript Game/App',
    'contentType.videoBased': 'Video-based SWF',
    'contentType.unknown': 'Unknown',

    'progress.paused': 'Paused {progress}%',
    'progress.cancelled': 'Cancelled',
    'progress.done': 'Done',
    'progress.error': 'Error',

    'about.title': 'About Tarnwick SWF Converter',
    'about.heading': 'Tarnwick SWF Converter',
    'about.versionPrefix': 'Version',

    'prefs.title': 'Settings',
    'prefs.outputDir': 'Output Directory:',
    'prefs.defaultFormat': 'Default Format:',
    'prefs.defaultQuality': 'Default Quality:',
    'prefs.maxConcurrent': 'Max Concurrent Jobs:',
    'prefs.ffmpegPath': 'FFmpeg Path:',
    'prefs.ffmpegAuto': 'Auto-detect',
    'prefs.cancel': 'Cancel',
    'prefs.save': 'Save',
    'prefs.format.mp4': 'MP4 (H.264)',
    'prefs.format.avi': 'AVI',
    'prefs.format.mov': 'MOV',
    'prefs.format.mkv': 'MKV',

    'appUpdate.title': 'Software Update',
    'appUpdate.current': 'Installed',
    'appUpdate.latest': 'Latest',
    'appUpdate.available': 'A new version is available.',
    'appUpdate.upToDate': 'You are using the latest version.',
    'appUpdate.check': 'Check for updates',
    'appUpdate.checking': 'Checking...',
    'appUpdate.install': 'Update now',
    'appUpdate.installing': 'Downloading and installing...',
    'appUpdate.confirm': 'Download and install Tarnwick SWF Converter {version} now? The app will close during installation.',

    'dialog.swfFiles': 'SWF Files',
    'dialog.images': 'Images',
    'dialog.ffmpeg': 'FFmpeg',
  },

  zh: {
    'app.title': 'Tarnwick SWF Converter',

    'menu.file': '文件',
    'menu.convert': '转换',
    'menu.tools': '工具',
    'menu.settings': '设置',
    'menu.help': '帮助',
    'menu.file.addFiles': '添加 SWF 文件...',
    'menu.file.addFolder': '添加文件夹...',
    'menu.file.addUrl': '从 URL 添加...',
    'menu.file.removeSelected': '移除所选',
    'menu.file.clearAll': '全部清除',
    'menu.file.exit': '退出',
    'menu.convert.convertAll': '全部转换',
    'menu.convert.pause': '暂停',
    'menu.convert.resume': '继续',
    'menu.convert.cancel': '取消',
    'menu.tools.openOutputFolder': '打开输出文件夹',
    'menu.settings.preferences': '首选项...',
    'menu.settings.theme': '主题',
    'menu.settings.themeDark': '深色',
    'menu.settings.themeLight': '浅色',
    'menu.help.about': '关于',
    'menu.help.language': '语言',
    'menu.help.langEn': 'English',
    'menu.help.langZh': '中文',

    'toolbar.add': '添加',
    'toolbar.remove': '移除',
    'toolbar.clear': '清除',
    'toolbar.convertAll': '全部转换',
    'toolbar.theme': '主题',
    'toolbar.settings': '设置',
    'toolbar.addTitle': '添加 SWF 文件',
    'toolbar.removeTitle': '移除所选',
    'toolbar.clearTitle': '全部清除',
    'toolbar.convertAllTitle': '全部转换',
    'toolbar.themeTitle': '切换浅色/深色主题',
    'toolbar.settingsTitle': '设置',

    'panel.fileList': '文件列表',
    'panel.preview': '预览',
    'panel.outputSettings': '输出设置',

    'table.fileName': '文件名',
    'table.size': '大小',
    'table.dimensions': '尺寸',
    'table.frames': '帧数',
    'table.fps': '帧率',
    'table.compat': '兼容性',
    'table.status': '状态',
    'table.progress': '进度',

    'fileCount.zero': '0 个文件',
    'fileCount.one': '{count} 个文件',
    'fileCount.many': '{count} 个文件',

    'empty.dragDrop': '将 SWF 文件拖放到此处，或点击「添加」开始',

    'overall.ready': '就绪',
    'overall.converting': '正在转换... 已完成 {completed}/{total}',
    'overall.completedFailed': '完成 {completed} 个，失败 {failed} 个',
    'overall.allSuccess': '全部 {total} 个文件转换成功',
    'overall.partialCompleted': '已完成 {completed}/{total}',

    'preview.selectFile': '选择文件以预览',
    'preview.loading': '正在加载预览...',
    'preview.play': '播放',
    'preview.pause': '暂停',
    'preview.position': '预览位置',
    'preview.mute': '静音预览音频',
    'preview.unmute': '启用预览音频',
    'preview.cropHint': '在预览上拖拽设置裁剪区域',

    'settings.format': '格式：',
    'settings.resolution': '分辨率：',
    'settings.quality': '质量：',
    'settings.fps': '帧率：',
    'settings.frameRange': '帧范围：',
    'settings.frameTo': '至',
    'settings.preset': '预设：',
    'settings.exportAudio': '导出音频：',
    'settings.exportAudioSidecar': '同时保存 MP3 音轨',
    'settings.background': '背景：',
    'settings.backgroundEnable': '填充颜色',
    'settings.crop': '裁剪：',
    'settings.cropEnable': '启用',
    'settings.textWatermark': '文字水印：',
    'settings.textWatermarkPlaceholder': '可选文字...',
    'settings.textSize': '文字大小：',
    'settings.textColor': '颜色：',
    'settings.textOutlineColor': '描边：',
    'settings.watermark': '图片水印：',
    'settings.watermarkSelect': '选择图片...',
    'settings.watermarkClear': '清除',
    'settings.position': '位置：',
    'settings.opacity': '不透明度：',
    'settings.size': '大小：',
    'settings.outputFolder': '输出文件夹：',
    'settings.browse': '浏览...',
    'settings.startConvert': '开始转换',

    'crop.x': 'X',
    'crop.y': 'Y',
    'crop.w': '宽',
    'crop.h': '高',

    'format.mp4': 'MP4 (H.264)',
    'format.avi': 'AVI (MPEG-4)',
    'format.avi_alpha': 'AVI 带透明通道 (RGBA)',
    'format.mov': 'MOV (ProRes)',
    'format.flv': 'FLV',
    'format.wmv': 'WMV',
    'format.mkv': 'MKV (VP9)',
    'format.gif': 'GIF 动画',
    'format.png_seq': 'PNG 序列',
    'format.bmp_seq': 'BMP 序列',
    'format.jpg_seq': 'JPG 序列',
    'format.tiff_seq': 'TIFF 序列',
    'format.mpeg': 'MPEG (DVD)',
    'format.3gp': '3GP (手机)',
    'format.mp3': 'MP3 (音频)',
    'format.wav': 'WAV (音频)',

    'preset.custom': '自定义',
    'preset.iphone': 'iPhone / iPod (720p)',
    'preset.ipod': 'iPod Classic',
    'preset.psp': 'PSP 影片',
    'preset.3gp': '3GP 手机',
    'preset.mpegDvd': 'MPEG DVD',

    'url.title': '从 URL 添加 SWF',
    'url.label': 'SWF 地址：',
    'url.placeholder': 'https://example.com/file.swf',
    'url.cancel': '取消',
    'url.add': '添加',
    'url.downloading': '正在下载…',
    'url.failed': '从 URL 添加失败',

    'resolution.original': '原始',
    'resolution.7680x4320': '7680 x 4320 (8K UHD)',
    'resolution.3840x2160': '3840 x 2160 (4K UHD)',
    'resolution.2560x1440': '2560 x 1440 (QHD)',
    'resolution.1920x1080': '1920 x 1080 (Full HD)',
    'resolution.1280x720': '1280 x 720 (HD)',
    'resolution.854x480': '854 x 480 (SD)',
    'resolution.640x360': '640 x 360',
    'resolution.custom': '自定义...',
    'resolution.width': '宽度',
    'resolution.height': '高度',

    'fps.original': '原始',

    'frame.start': '起始',
    'frame.end': '结束',
    'frame.rangeHintEmpty': '选择文件后显示最大帧数',
    'frame.rangeHint': '当前文件 1 – {max}（对所有勾选生效；清空=全部帧）',

    'watermark.none': '无',
    'watermark.bottom_right': '右下',
    'watermark.bottom_left': '左下',
    'watermark.top_right': '右上',
    'watermark.top_left': '左上',
    'watermark.center': '居中',

    'output.default': '默认',

    'status.Pending': '等待',
    'status.Running': '转换中',
    'status.Paused': '已暂停',
    'status.Completed': '已完成',
    'status.Failed': '失败',
    'status.Cancelled': '已取消',

    'compat.recommended': '推荐',
    'compat.tryAnyway': '可尝试',
    'compat.notRecommended': '不推荐',

    'contentType.staticBanner': '静态横幅/广告',
    'contentType.timelineAnimation': '时间轴动画',
    'contentType.courseware': '课件/MG 动画',
    'contentType.game': 'ActionScript 游戏/应用',
    'contentType.videoBased': '视频类 SWF',
    'contentType.unknown': '未知',

    'progress.paused': '已暂停 {progress}%',
    'progress.cancelled': '已取消',
    'progress.done': '完成',
    'progress.error': '错误',

    'about.title': '关于 Tarnwick SWF Converter',
    'about.heading': 'Tarnwick SWF Converter',
    'about.versionPrefix': '版本',

    'prefs.title': '设置',
    'prefs.outputDir': '输出目录：',
    'prefs.defaultFormat': '默认格式：',
    'prefs.defaultQuality': '默认质量：',
    'prefs.maxConcurrent': '最大并发任务：',
    'prefs.ffmpegPath': 'FFmpeg 路径：',
    'prefs.ffmpegAuto': '自动检测',
    'prefs.cancel': '取消',
    'prefs.save': '保存',
    'prefs.format.mp4': 'MP4 (H.264)',
    'prefs.format.avi': 'AVI',
    'prefs.format.mov': 'MOV',
    'prefs.format.mkv': 'MKV',

    'appUpdate.title': '软件更新',
    'appUpdate.current': '当前版本',
    'appUpdate.latest': '最新版本',
    'appUpdate.available': '发现新版本。',
    'appUpdate.upToDate': '当前已是最新版本。',
    'appUpdate.check': '检查更新',
    'appUpdate.checking': '检查中...',
    'appUpdate.install': '立即更新',
    'appUpdate.installing': '正在下载并安装...',
    'appUpdate.confirm': '确定下载并安装 Tarnwick SWF Converter {version} 吗？安装过程中应用将自动关闭。',

    'dialog.swfFiles': 'SWF 文件',
    'dialog.images': '图片',
    'dialog.ffmpeg': 'FFmpeg',
  },
};

// Content-type names as the movie analysis reports them, mapped to their keys.
const CONTENT_TYPE_MAP = {
  'Static Banner/Ad': 'contentType.staticBanner',
  'Timeline Animation': 'contentType.timelineAnimation',
  'Courseware/MG Animation': 'contentType.courseware',
  'ActionScript Game/App': 'contentType.game',
  'Video-based SWF': 'contentType.videoBased',
  'Unknown': 'contentType.unknown',
};

function readStoredLocale() {
  try {
    return localStorage.getItem('locale') || 'en';
  } catch (_) {
    return 'en';
  }
}

const i18n = {
  // A stored value other than "en" or "zh" stays in force and shows the English texts.
  locale: readStoredLocale(),

  t(key, params = {}) {
    const table = I18N_STRINGS[this.locale] || I18N_STRINGS.en;
    let text = Object.prototype.hasOwnProperty.call(table, key) ? table[key]
      : Object.prototype.hasOwnProperty.call(I18N_STRINGS.en, key) ? I18N_STRINGS.en[key]
        : key;
    for (const [name, value] of Object.entries(params)) {
      text = text.split(`{${name}}`).join(String(value));
    }
    return text;
  },

  setLocale(locale) {
    if (locale !== 'en' && locale !== 'zh') return;
    this.locale = locale;
    try {
      localStorage.setItem('locale', locale);
    } catch (_) { /* storage unavailable: the choice lasts for this page only */ }
    this.apply();
  },

  contentType(type) {
    if (Object.prototype.hasOwnProperty.call(CONTENT_TYPE_MAP, type)) return this.t(CONTENT_TYPE_MAP[type]);
    if (typeof type === 'string' && type !== '') return type;
    return this.t('contentType.unknown');
  },

  status(status) {
    return this.t(`status.${status}`);
  },

  fileCount(count) {
    if (count === 0) return this.t('fileCount.zero');
    if (count === 1) return this.t('fileCount.one', { count });
    return this.t('fileCount.many', { count });
  },

  apply() {
    document.querySelectorAll('[data-i18n]').forEach((el) => {
      el.textContent = this.t(el.getAttribute('data-i18n'));
    });
    document.querySelectorAll('[data-i18n-title]').forEach((el) => {
      el.title = this.t(el.getAttribute('data-i18n-title'));
    });
    document.querySelectorAll('[data-i18n-placeholder]').forEach((el) => {
      el.placeholder = this.t(el.getAttribute('data-i18n-placeholder'));
    });
    document.documentElement.lang = this.locale === 'zh' ? 'zh-CN' : 'en';
    const title = this.t('app.title');
    document.title = title;
    hostSetWindowTitle(title);
    document.querySelectorAll('.lang-option').forEach((el) => {
      el.classList.toggle('checked', el.getAttribute('data-lang') === this.locale);
    });
  },
};

// The window title is set through the host's window access; the host may refuse it or
// not offer it at all, and either way the page goes on.
function hostSetWindowTitle(title) {
  try {
    const win = window.kestrel && window.kestrel.window;
    if (!win || typeof win.setTitle !== 'function') return;
    Promise.resolve(win.setTitle(title)).catch(() => {});
  } catch (_) { /* ignored: the configured title already matches */ }
}
