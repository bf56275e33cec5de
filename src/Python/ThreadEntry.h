#pragma once
// Every call from Python into a module first readies the calling thread's thread-local data
// (prepare_thread_data): a Python thread may make its first call when memory has run out, and
// without that data in place the first exception it throws (std::bad_alloc, which should
// become MemoryError) would end the process instead. A thread that cannot have it gets
// MemoryError at once.
//
// The binding library calls each of a module's functions through one dispatcher, which converts
// the arguments, picks the overload and translates exceptions. Once the module has registered
// everything, route_entries_through_thread_setup makes every function of the module (module
// functions, and the methods, properties and static methods of its classes) enter through a
// function that readies the thread and then calls that dispatcher, so argument conversion is
// covered too, and no registration can forget it. That function also raises MemoryError where
// the dispatcher reports memory running out while it converted a result as a TypeError or a
// RuntimeError.
#include <pybind11/pybind11.h>

#include <cstring>
#include <set>

#include "Core/Utilities/Threads.h"

namespace Arvane3 {

namespace thread_entry {

using Dispatcher = PyObject *(*)(PyObject *, PyObject *, PyObject *);

/// The binding library's dispatcher in this module: the one a function defined here calls.
inline Dispatcher module_dispatcher() {
    static const Dispatcher dispatcher = [] {
        const pybind11::cpp_function probe([] {});
        return reinterpret_cast<Dispatcher>(
            reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(probe.ptr())));
    }();
    return dispatcher;
}

/// True for the errors the binding library raises when memory ran out while it converted a
/// result to Python: a TypeError ("Unable to convert function return value ...") whose cause is
/// the MemoryError a conversion raised, or a RuntimeError "Could not allocate <kind> object!" for
/// a list, tuple, dict or string it could not make. `value` is a normalised exception.
inline bool conversion_ran_out_of_memory(PyObject *value) {
    if (PyErr_GivenExceptionMatches(value, PyExc_TypeError)) {
        PyObject *cause = PyException_GetCause(value);
        const bool memory = cause != nullptr && PyErr_GivenExceptionMatches(cause, PyExc_MemoryError);
        Py_XDECREF(cause);
        return memory;
    }
    if (!PyErr_GivenExceptionMatches(value, PyExc_RuntimeError)) return false;
    PyObject *args = reinterpret_cast<PyBaseExceptionObject *>(value)->args;
    if (args == nullptr || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1) return false;
    PyObject *message = PyTuple_GET_ITEM(args, 0);
    // An ASCII string keeps its text: reading it allocates nothing.
    const char *text = PyUnicode_Check(message) ? PyUnicode_AsUTF8(message) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    const std::size_t length = std::strlen(text);
    constexpr char head[] = "Could not allocate ", tail[] = " object!";
    return length > sizeof(head) - 1 + sizeof(tail) - 1 && std::strncmp(text, head, sizeof(head) - 1) == 0 &&
           std::strcmp(text + length - (sizeof(tail) - 1), tail) == 0;
}

/// Running out of memory is a MemoryError wherever it happens, also while a result is converted.
inline void raise_memory_error_as_such() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_RuntimeError)) return;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (value != nullptr && conversion_ran_out_of_memory(value)) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        PyErr_NoMemory();
        return;
    }
    PyErr_Restore(type, value, trace);
}

inline PyObject *entered(PyObject *self, PyObject *args, PyObject *kwargs) {
    // Without its thread data this thread must not throw: MemoryError is raised directly.
    if (!prepare_thread_data()) return PyErr_NoMemory();
    PyObject *result = module_dispatcher()(self, args, kwargs);
    if (result == nullptr) raise_memory_error_as_such();
    return result;
}

/// Makes `function` enter through `entered` when it is one of this module's bound functions.
inline void route(PyObject *function) {
    if (function == nullptr || !PyCFunction_Check(function)) return;
    PyMethodDef *def = reinterpret_cast<PyCFunctionObject *>(function)->m_ml;
    if (reinterpret_cast<Dispatcher>(reinterpret_cast<void (*)()>(def->ml_meth)) != module_dispatcher()) return;
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entered));
}

/// Routes every function found in `names` (a module's or a class's namespace), and in the
/// namespaces of the classes found there.
inline void route_namespace(pybind11::handle names, std::set<PyObject *> &seen_classes) {
    for (const auto item : names.attr("items")()) {
        const pybind11::handle value = pybind11::reinterpret_borrow<pybind11::tuple>(item)[1];
        PyObject *object = value.ptr();
        if (PyType_Check(object)) {
            if (seen_classes.insert(object).second) route_namespace(value.attr("__dict__"), seen_classes);
        } else if (PyInstanceMethod_Check(object)) {
            route(PyInstanceMethod_GET_FUNCTION(object));
        } else if (PyObject_TypeCheck(object, &PyProperty_Type)) {
            route(value.attr("fget").ptr());
            route(value.attr("fset").ptr());
        } else if (PyObject_TypeCheck(object, &PyStaticMethod_Type)) {
            route(value.attr("__func__").ptr());
        } else {
            route(object);
        }
    }
}

} // namespace thread_entry

/// Readies the importing thread and makes every function of `module` ready its calling thread
/// before anything else (see the file comment). Called at the end of the module's initialisation.
inline void route_entries_through_thread_setup(pybind11::module_ &module) {
    // An importing thread that cannot have its data now gets it at its first call.
    (void)prepare_thread_data();
    std::set<PyObject *> seen_classes;
    thread_entry::route_namespace(module.attr("__dict__"), seen_classes);
}

} // namespace Arvane3
