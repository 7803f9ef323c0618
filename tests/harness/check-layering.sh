#!/bin/sh
# Fails when a source file includes a layer above its own. base sees nothing of ours; platform
# interfaces see base; the system's logic sees base and platform interfaces (never platform/linux);
# only *_gtk, *_production and main files may reach platform/linux.
set -eu
src=$1
status=0
check() { # layer-dir forbidden-regex
  dir=$1; pattern=$2
  [ -d "$src/$dir" ] || return 0
  hits=$(find "$src/$dir" -path "$src/platform/linux" -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) \
      ! -name '*_gtk.*' ! -name '*_production.*' ! -name 'main.cpp' -print0 \
    | xargs -0 -r grep -nE "#include[[:space:]]*[\"<]($pattern)" || true)
  if [ -n "$hits" ]; then
    echo "layering: files under src/$dir include a higher layer:"; echo "$hits"; status=1
  fi
}
check base 'platform/|shared/|app/|notification-service/|glib|gio/|gtk/|webkit|libsoup|libsecret|gdk'
check platform 'shared/|app/|notification-service/|glib|gio/|gtk/|webkit|libsoup|libsecret|gdk'
check shared 'platform/linux/|app/|notification-service/|glib|gio/|gtk/|webkit|libsoup|libsecret|gdk'
check app 'platform/linux/|notification-service/|glib|gio/|gtk/|webkit|libsoup|libsecret|gdk'
check notification-service 'platform/linux/|app/|glib|gio/|gtk/|webkit|libsoup|libsecret|gdk'
[ $status -eq 0 ] && echo "layering: ok"
exit $status
