#pragma once
// Every call from Python into a module first readies the calling thread's thread-local data
// (prepare_thread_data): a Python thread may make its first call when memory has run out, and
// without that data in place the first exception it throws (std::bad_alloc, which should
// become MemoryError) would end the process instead.
//
// The binding library calls each of a module's functions through one dispatcher, which converts
// the arguments, picks the overload and translates exceptions. Once the module has registered
// everything, route_entries_through_thread_setup makes every function of the module (module
// functions, and the methods, properties and static methods of its classes) enter through a
// function that readies the thread and then calls that dispatcher, so argument conversion is
// covered too, and no registration can forget it.
#include <pybind11/pybind11.h>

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

inline PyObject *entered(PyObject *self, PyObject *args, PyObject *kwargs) {
    prepare_thread_data();
    return module_dispatcher()(self, args, kwargs);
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
    prepare_thread_data();
    std::set<PyObject *> seen_classes;
    thread_entry::route_namespace(module.attr("__dict__"), seen_classes);
}

} // namespace Arvane3
