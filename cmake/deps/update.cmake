# The installer download: libsodium checks the installer's detached Ed25519 signature (HTTP goes
# through the libcurl of net.cmake).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# The public key (64 hex digits) that installers must be signed with. A release build names the
# maker's key; the default is a key whose secret half was never kept, so no file verifies with it.
set(KESTREL_UPDATE_PUBLIC_KEY "660fa3204d6503fe9bbad9e456e4e7b517860926363c3cfcb0e594a4fa4ee9b0"
  CACHE STRING "Ed25519 public key of installers, as 64 hex digits")
# The maker's site that the update check asks; KESTREL_UPDATE_SITE in the environment overrides it.
set(KESTREL_UPDATE_SITE "https://www.morvenly.com" CACHE STRING "Address of the maker's web site")
