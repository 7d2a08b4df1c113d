# The sound track: libmpg123 decodes MP3 sounds and streams, libspeex Speex ones, libsoxr resamples
# to 48 kHz.
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(SPEEX REQUIRED IMPORTED_TARGET speex)
