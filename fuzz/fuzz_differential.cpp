// The manifest stage against an independent judge: every input is read both
// by the verifier's manifest stage and by tests/oracle/manifest_oracle.py
// (Python's own json and re, run in an embedded interpreter), and both must
// name the same first broken rule. The oracle's DECIDED table settles the
// points where JSON readers may differ.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "contract.hpp"
#include "core/manifest.hpp"

namespace {

PyObject* oracleVerdict() {
    static PyObject* const verdict = [] {
        Py_InitializeEx(0);
        PyObject* dir = PyUnicode_FromString(MV_ORACLE_DIR);
        fuzz::require(dir != nullptr && PyList_Insert(PySys_GetObject("path"), 0, dir) == 0);
        Py_DECREF(dir);
        PyObject* module = PyImport_ImportModule("manifest_oracle");
        if (module == nullptr) PyErr_Print();
        fuzz::require(module != nullptr);
        PyObject* function = PyObject_GetAttrString(module, "verdict");
        fuzz::require(function != nullptr);
        return function;
    }();
    return verdict;
}

std::string_view oracle(std::string_view payload) {
    PyObject* bytes = PyBytes_FromStringAndSize(payload.data(), Py_ssize_t(payload.size()));
    PyObject* result = PyObject_CallOneArg(oracleVerdict(), bytes);
    Py_DECREF(bytes);
    if (result == nullptr) PyErr_Print();
    fuzz::require(result != nullptr);
    // Verdict names are interned literals of the module, alive as long as it.
    const char* name = PyUnicode_AsUTF8(result);
    fuzz::require(name != nullptr);
    Py_DECREF(result);
    return name;
}

}  // namespace

// The interpreter keeps its objects to the end of the process in ways the
// leak checker cannot follow; leaks whose allocation passes through it are
// its own.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpython3";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    fuzz::require(mv::refusalName(mv::checkManifest(payload).refusal) == oracle(payload));
    return 0;
}
