/*
 * Turns the failure structs thrown by the unwrap overloads into Python exceptions that carry extra
 * attributes. register_errors creates the three exception types, keeps them in the file's static
 * pointers, publishes them in the module and last installs a translator. When a bound call throws,
 * the translator rethrows the pending exception, picks a raise function by its C++ type, and that
 * function sets the Python error. The raise functions use the static pointers unchecked, so the
 * types must exist before the translator can run.
 */
#include "python/errors.hpp"

#include "norra/runtime/host_layout.hpp"

#include <exception>
#include <string>

namespace norra_python {

namespace {

// Owned by the module for the life of the interpreter; deliberately never released, so that
// no Python object is touched after the interpreter has gone at exit.
PyObject* exchange_error_type = nullptr;
PyObject* runtime_error_type = nullptr;
PyObject* model_error_type = nullptr;

void raise_exchange_error(const norra_exchange::ExchangeError& error) {
  py::object exception =
      py::reinterpret_borrow<py::object>(exchange_error_type)(norra_exchange::to_string(error));
  exception.attr("kind") = std::string(norra_exchange::kind_name(error.kind()));
  exception.attr("debug") = norra_exchange::debug_string(error);
  PyErr_SetObject(exchange_error_type, exception.ptr());
}

// Calling the type builds the instance first, so the attributes sit on the very object that
// PyErr_SetObject then raises. Both attributes are set on every path, None standing for an absent
// value, so a handler can read them without hasattr.
void raise_runtime_error(const norra_runtime::RuntimeError& error) {
  py::object exception = py::reinterpret_borrow<py::object>(runtime_error_type)(error.message());
  const auto& location = error.location();
  exception.attr("location") = location ? py::cast(*location) : py::object(py::none());
  const auto why = norra_runtime::layout_refusal_why(error);
  exception.attr("why") = why ? py::object(py::str(*why)) : py::object(py::none());
  PyErr_SetObject(runtime_error_type, exception.ptr());
}

// An `except norra.RuntimeError` also catches this type, so location and why are set here too, to
// None, and such a handler can read them on either one.
void raise_model_error(const norra_model::ModelError& error) {
  py::object exception = py::reinterpret_borrow<py::object>(model_error_type)(error.message());
  exception.attr("location") = py::none();
  exception.attr("why") = py::none();
  PyErr_SetObject(model_error_type, exception.ptr());
}

}  // namespace

void register_errors(py::module_& module) {
  exchange_error_type = PyErr_NewExceptionWithDoc(
      "norra.ExchangeError",
      "A host packet, transfer or program the exchange encoding refuses.\n\n"
      "str(e) is the display text, e.kind the variant name (for example \"HostPacket\") and\n"
      "e.debug the diagnostic form (for example \"Address(327680)\").",
      PyExc_ValueError, nullptr);
  runtime_error_type = PyErr_NewExceptionWithDoc(
      "norra.RuntimeError",
      "A graph, layout or host program the runtime refuses; str(e) is the runtime's message.\n\n"
      "e.location is a LayoutLocation (side, binding, binding_name, slice, detail, planned)\n"
      "when build_host_layout refused a binding, None for every other refusal; e.why the reason\n"
      "in words, as `norra-host layout` prints it (the rule a refused region slice broke), or\n"
      "None when the refusal has no location.",
      PyExc_RuntimeError, nullptr);
  // Checked before the next call because this type is its base: a null base would make ModelError
  // derive from plain Exception.
  if (runtime_error_type == nullptr) throw py::error_already_set();
  model_error_type = PyErr_NewExceptionWithDoc(
      "norra.ModelError",
      "A call the byte-level model could not carry out (run_call); str(e) is the model's reason.\n"
      "A norra.RuntimeError whose location and why are None.",
      runtime_error_type, nullptr);
  if (exchange_error_type == nullptr || model_error_type == nullptr) {
    throw py::error_already_set();
  }
  module.add_object("ExchangeError", py::handle(exchange_error_type).inc_ref());
  module.add_object("RuntimeError", py::handle(runtime_error_type).inc_ref());
  module.add_object("ModelError", py::handle(model_error_type).inc_ref());

  // pybind11 takes translators as void(*)(std::exception_ptr): the pointer is taken by value.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      // An exception that matches none of the handlers below leaves the lambda, and pybind11 then
      // offers it to the translators registered earlier.
      if (pending) std::rethrow_exception(pending);
    } catch (const ExchangeFailure& failure) {
      raise_exchange_error(failure.error);
    } catch (const RuntimeFailure& failure) {
      raise_runtime_error(failure.error);
    } catch (const ModelFailure& failure) {
      raise_model_error(failure.error);
    }
  });
}

}  // namespace norra_python
