# Writes a package manifest (sourced by the scripts and the tools' tests):
#   write_manifest FILE NAME VERSION DESCRIPTION REPO [DEPS [CONFS]]
# DEPS and CONFS are "name:version ..." (a bare name for every version).
write_manifest() {
  local file=$1 name=$2 ver=$3 desc=$4 repo=$5 deps=${6:-} confs=${7:-}
  manifest_group() {
    local sep="" e
    for e in $1; do
      if [[ $e == *:* ]]; then
        printf '%s{ PKG_NAME = "%s"; PKG_VER = "%s"; }' "$sep" "${e%%:*}" "${e#*:}"
      else
        printf '%s{ PKG_NAME = "%s"; }' "$sep" "$e"
      fi
      sep=", "
    done
  }
  cat >"$file" <<MANIFEST
PKG_NAME = "$name";
PKG_VER = "$ver";
PKG_DESC = "$desc";
PKG_MAINT = "Korvel developers <dev@korvel.invalid>";
PKG_COPYRIGHT = "MIT";
PKG_REPO = "$repo";
PKG_DEPS = ( $(manifest_group "$deps") );
PKG_CONFS = ( $(manifest_group "$confs") );
MANIFEST
}
