# HTTP downloads (URL import, update check).
find_package(CURL REQUIRED)
