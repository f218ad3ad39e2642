# The Debian package, built by scripts/package with CPack from an install into
# /usr. Library dependencies come from the binaries (dpkg-shlibdeps); what is
# only reached at run time is declared here: libsecret (loaded by the keychain
# library), a session bus, and a Secret Service to keep the admin token in.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane-lite)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvane Lite maintainers")
set(CPACK_PACKAGE_CONTACT "Quorvane Lite maintainers <maintainers@users.noreply.c-seed-2d7d0cae.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watch how the AI coding agents on this machine are doing")
set(CPACK_PACKAGE_DESCRIPTION
  "A desktop application that shows how the AI coding agents on this machine\n\
are doing: retries, completed and abandoned tasks, tools, models,\n\
repositories, tokens and estimated cost. A local backend service reads the\n\
agents' own log files into an SQLite database and serves them to the\n\
application over a local JSON API; nothing leaves the machine.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://github.com/quorvane/quorvane-lite")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0, default-dbus-session-bus | dbus-session-bus")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
