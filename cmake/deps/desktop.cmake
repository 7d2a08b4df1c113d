# The program's window: GTK 3 and WebKitGTK 4.1 (which brings libsoup 3 for its request headers).
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)
