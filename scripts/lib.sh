# Shared by scripts/test and scripts/report; sourced, not run.

# The interpreter for CPython VERSION (e.g. 3.10): pyenv's first, then PATH; empty if none.
find_python() {
    local version=$1 candidate
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/python"$version"; do
        if [[ -x $candidate ]]; then echo "$candidate"; return; fi
    done
    command -v "python$version" || true
}

# Installs Debian's PostgreSQL server when it is missing. Returns 1 (having installed
# nothing) when it is missing and this is not root; install messages go to stderr.
install_postgres() {
    compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null && return 0
    command -v initdb >/dev/null && return 0
    [[ $(id -u) -eq 0 ]] || return 1
    echo "== installing the PostgreSQL server" >&2
    apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq postgresql >/dev/null
}

# The distribution was named "reports" before it took a name of its own (an unrelated
# project holds that name on the package index): an environment made before then holds
# it under the old name, whose record of files the new one would silently overwrite.
drop_old_distribution() {
    local venv=$1
    compgen -G "$venv/lib/python3.*/site-packages/reports-*.dist-info" >/dev/null || return 0
    echo "== removing the package's earlier distribution name (reports) from $venv" >&2
    "$venv/bin/python" -m pip uninstall -q -y reports >&2
}

# A digest of what the package is built from (the sources, CMakeLists.txt and
# pyproject.toml, which names the dependencies), for stamps that skip a rebuild when
# none of it changed. Run from the root of the clone.
sources_digest() {
    find src CMakeLists.txt pyproject.toml -type f ! -name '*.pyc' ! -path '*/__pycache__/*' \
        -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}
