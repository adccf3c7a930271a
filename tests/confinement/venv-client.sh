#!/bin/sh
# bin/venv-client in the confinement stage's snap: a virtual environment made
# in /dev/shm by the base's Python (ensurepip runs the venv's own python and
# installs pip from the wheels it carries, offline), its pip run by the
# interpreter line that names the venv, and a C extension module, built by
# the compiler into the venv's site-packages, imported from there. Each step
# checks what the program is told: every path in its own spelling.
#
#   venv-client [DIR]     the venv made in DIR (/dev/shm/venv)
set -eu
venv=${1:-/dev/shm/venv}
dir=$(mktemp -d)
trap 'rm -rf "$dir" "$venv"' EXIT
python=/usr/bin/python3
"$python" -m venv "$venv"
"$venv/bin/pip" --version | tee "$dir/pip"
grep -q "^pip [0-9.]* from $venv/lib/python3[0-9.]*/site-packages/pip " "$dir/pip"
cat >"$dir/qext.c" <<'EOF'
#include <Python.h>
static PyObject *answer(PyObject *self, PyObject *args) {
  (void)self;
  (void)args;
  return PyLong_FromLong(42);
}
static PyMethodDef methods[] = {{"answer", answer, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "qext", NULL, -1, methods};
PyMODINIT_FUNC PyInit_qext(void) { return PyModule_Create(&module); }
EOF
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
cc -shared -fPIC -I"$include" -o "$site/qext$suffix" "$dir/qext.c"
"$venv/bin/python" -c '
import sys, qext
module = qext.__file__
mapped = [l.split()[-1] for l in open("/proc/self/maps") if l.rstrip().endswith("qext" + sys.argv[1])]
print(sys.prefix, module, qext.answer())
assert sys.prefix == sys.argv[2], sys.prefix
assert module.startswith(sys.argv[2] + "/lib/"), module
assert qext.answer() == 42
assert mapped, "qext is not among the mappings"
' "$suffix" "$venv"
ls -A "$(dirname "$venv")" >"$dir/listing"
grep -qx "$(basename "$venv")" "$dir/listing"
echo "venv in $venv: $(cut -d' ' -f1-4 "$dir/pip"), qext$suffix imported from it"
