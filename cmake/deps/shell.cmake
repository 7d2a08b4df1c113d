# The program shell: SHA-256 for the page-script hashes; the HTTP server of the ui_host tool.
find_package(OpenSSL REQUIRED)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
