// The parts of the module beyond module.cpp, each adding its functions and records.
#pragma once

#include <pybind11/pybind11.h>

namespace norra_python {

namespace py = pybind11;

// stage_inputs, collect_outputs, write_command and their sizes; run_call.
void register_staging(py::module_& module);

// The refusal reasons, program placement and graph warnings.
void register_reasons(py::module_& module);

// Graphs from dicts and layouts to dicts, through norra/io.
void register_documents(py::module_& module);
void register_analysis(py::module_& module);

}  // namespace norra_python
