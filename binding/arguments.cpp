/*
 * Turns the raw arguments of one Python call into an ErodeArguments struct. bind_erode_arguments
 * first lets bind line up positional and keyword values in one array in parameter order, then
 * converts the scalars, checks the types of the list arguments and finally checks the grid size.
 * The array and the resulting lists hold borrowed pointers, so they are valid only while the
 * caller keeps the arguments alive. A failure sets a Python exception and throws ErrorAlreadySet,
 * which leaves the remaining steps undone.
 */
#include "binding/arguments.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>

#include "binding/py_ref.hpp"
#include "model/constants.hpp"

namespace tellon::binding {
namespace {

constexpr Py_ssize_t PARAMETER_COUNT = 28;

// The order is a contract: bind matches keywords by position in this table, and
// bind_erode_arguments picks values by fixed index (0 steps, 1 to 11 rates, 12 and 13 sizes, 14
// onwards lists).
const char* const PARAMETER_NAMES[PARAMETER_COUNT] = {
    "steps", "delta_t", "erosion_constant", "max_penetration_depth", "inertial_erosion_constant",
    "downhill_creep_constant", "vegetation_spread_speed", "vegetation_base", "organification_speed",
    "soilification_speed", "is_river", "source_height", "size_x", "size_y", "_heightmap", "_water",
    "_previous_water", "_sediment", "_flow", "_regolith", "_topsoil", "_subsoil", "_bedrock",
    "_bedrock_types", "_velocity_x", "_velocity_y", "_wet", "_vegetation",
};
// Entries from here on must follow the order of ListArgument: BEDROCK_TYPES is 9, so its value is
// number 14 + 9 = 23.
constexpr Py_ssize_t FIRST_LIST_PARAMETER = 14;

// Largest grid the texture layout supports: 4 * cells must fit in 32 bits.
constexpr uint64_t MAX_CELLS = uint64_t(1) << 30;

// Memory of one empty row of the result (the list object, its collector header and its place in the
// outer list); a grid of size_x rows without cells still returns size_x of them in two items.
constexpr uint64_t EMPTY_ROW_BYTES = 64;

uint64_t physical_memory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 for an unknown value; UINT64_MAX then keeps check_grid_size from refusing
    // any number of empty rows.
    return pages > 0 && page_size > 0 ? uint64_t(pages) * uint64_t(page_size) : UINT64_MAX;
}

[[noreturn]] void raise_count_error(Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", "erode", "exactly",
                 PARAMETER_COUNT, "s", given);
    throw py::ErrorAlreadySet{};
}

Py_ssize_t parameter_index(PyObject* name)
{
    for (Py_ssize_t i = 0; i < PARAMETER_COUNT; ++i)
        if (PyUnicode_CompareWithASCIIString(name, PARAMETER_NAMES[i]) == 0) return i;
    return -1;
}

// Fills values[] from positional arguments and keywords, with the messages Python users know.
void bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* values[PARAMETER_COUNT])
{
    // Must come before the copy, which would otherwise write past the end of values[].
    if (nargs > PARAMETER_COUNT) raise_count_error(nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs != PARAMETER_COUNT) raise_count_error(nargs);
        return;
    }
    // In the vectorcall layout the keyword values follow the positional ones directly, in the
    // order of kwnames.
    PyObject* const* kwvalues = args + nargs;
    Py_ssize_t matched = 0;
    // Starting at nargs leaves a keyword that repeats a positional argument unmatched, so it shows
    // up as a surplus below.
    for (Py_ssize_t i = nargs; i < PARAMETER_COUNT; ++i) {
        for (Py_ssize_t k = 0; k < nkw && !values[i]; ++k) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, k);
            if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, PARAMETER_NAMES[i]) == 0) {
                values[i] = kwvalues[k];
                ++matched;
            }
        }
        // With keywords present, the count reported is the index of the first parameter left
        // without a value.
        if (!values[i]) raise_count_error(i);
    }
    // A shortfall means some keyword found no parameter. With 27 positional values plus
    // _vegetation and foo, matched is 1 and nkw is 2, and the loop below finds foo to name it.
    if (matched == nkw) return;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "erode");
            throw py::ErrorAlreadySet{};
        }
        const Py_ssize_t index = parameter_index(name);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "erode", name);
            throw py::ErrorAlreadySet{};
        }
        if (index < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", "erode", name);
            throw py::ErrorAlreadySet{};
        }
    }
}

void check_list(PyObject* obj, const char* name)
{
    // None passes here, but a subclass of list does not. The items are not looked at yet.
    if (obj == Py_None || PyList_CheckExact(obj)) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 PyList_Type.tp_name, Py_TYPE(obj)->tp_name);
    throw py::ErrorAlreadySet{};
}

}  // namespace

uint32_t to_unsigned(PyObject* obj)
{
    // Owns the result of nb_int until the function returns, because obj is redirected to it.
    py::Ref converted;
    if (!PyLong_Check(obj)) {
        // Reading the slot directly keeps strings out: int("5") would parse, but str has no
        // nb_int. A float is truncated, so 3.7 gives 3.
        PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
        if (!number || !number->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            throw py::ErrorAlreadySet{};
        }
        converted = py::own(number->nb_int(obj));
        if (!PyLong_Check(converted.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(converted.get())->tp_name);
            throw py::ErrorAlreadySet{};
        }
        obj = converted.get();
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // -1 is also a legitimate result, so only a pending exception marks a failure; a plain -1 goes
    // on to the negative check.
    if (value == -1 && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    // An overflowing value reads as -1, so the overflow flag is tested first.
    if (overflow > 0 || value > (long long)UINT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to unsigned int");
        throw py::ErrorAlreadySet{};
    }
    if (overflow < 0 || value < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to unsigned int");
        throw py::ErrorAlreadySet{};
    }
    return uint32_t(value);
}

bool to_truth(PyObject* obj)
{
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw py::ErrorAlreadySet{};
    return truth != 0;
}

void convert_rates(PyObject* const values[RATE_VALUE_COUNT], Rates& r)
{
    // Same order as parameters 1 to 9; the caller passes values + 1, so values[0] here is delta_t.
    double* doubles[] = {&r.delta_t,
                         &r.erosion_constant,
                         &r.max_penetration_depth,
                         &r.inertial_erosion_constant,
                         &r.downhill_creep_constant,
                         &r.vegetation_spread_speed,
                         &r.vegetation_base,
                         &r.organification_speed,
                         &r.soilification_speed};
    for (int i = 0; i < 9; ++i) *doubles[i] = py::to_double(values[i]);
    r.is_river = to_truth(values[9]);
    r.source_height = py::to_double(values[10]);
}

void check_grid_size(const GridShape& shape)
{
    // Widened before multiplying: 65536 * 65536 is 2**32, which would wrap to 0 in 32 bits and
    // pass as an empty grid.
    const uint64_t cells = uint64_t(shape.size_x) * shape.size_y;
    if (cells >= MAX_CELLS) {
        PyErr_Format(PyExc_MemoryError,
                     "size_x * size_y = %llu cells is too large: a grid must have fewer than 2**30 cells",
                     (unsigned long long)cells);
        throw py::ErrorAlreadySet{};
    }
    // Counts 128 bytes per row for the two items, so 2**23 empty rows need 1 GiB. A size_x of 0
    // passes.
    if (cells == 0 && 2 * EMPTY_ROW_BYTES * shape.size_x > physical_memory()) {
        PyErr_Format(PyExc_MemoryError, "size_x = %u empty rows (size_y is 0) do not fit in memory", shape.size_x);
        throw py::ErrorAlreadySet{};
    }
}

int32_t rounded_layer_type(PyObject* obj, Py_ssize_t i)
{
    py::Ref rounded;
    if (PyLong_CheckExact(obj)) {
        rounded = py::Ref::borrowed(obj);
    } else {
        // A borrowed reference, looked up on each call for anything but an exact int. Halves go to
        // even: 0.5 gives 0, while 1.5 and 2.5 both give 2.
        PyObject* round = PyDict_GetItemString(PyEval_GetBuiltins(), "round");
        if (!round) {
            PyErr_SetString(PyExc_RuntimeError, "builtin round is missing");
            throw py::ErrorAlreadySet{};
        }
        rounded = py::own(PyObject_CallOneArg(round, obj));
        // __round__ may return any type; only one with an integer index is accepted.
        if (!PyLong_Check(rounded.get())) rounded = py::own(PyNumber_Index(rounded.get()));
    }
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(rounded.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    // long can be wider than 32 bits, so the range needs its own test: 2**31 raises OverflowError
    // here, while 7 goes on to the ValueError below.
    if (overflow || value < INT32_MIN || value > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "_bedrock_types[%zd] is outside the range of a 32-bit integer", i);
        throw py::ErrorAlreadySet{};
    }
    if (value < 0 || value >= BEDROCK_TYPE_COUNT) {
        PyErr_Format(PyExc_ValueError, "_bedrock_types[%zd] rounds to %ld; a bedrock type must round to 0, 1 or 2",
                     i, value);
        throw py::ErrorAlreadySet{};
    }
    return int32_t(value);
}

// Indexed by ListArgument and used in error messages, so it must match both the enum and the tail
// of PARAMETER_NAMES.
const char* const LIST_ARGUMENT_NAMES[LIST_ARGUMENT_COUNT] = {
    "_heightmap", "_water", "_previous_water", "_sediment", "_flow", "_regolith", "_topsoil",
    "_subsoil", "_bedrock", "_bedrock_types", "_velocity_x", "_velocity_y", "_wet", "_vegetation",
};

// CPython takes the part before the "--" line as the text signature, which must start with the
// function's name.
const char ERODE_DOC[] =
    "erode(steps, delta_t, erosion_constant, max_penetration_depth, inertial_erosion_constant, "
    "downhill_creep_constant, vegetation_spread_speed, vegetation_base, organification_speed, "
    "soilification_speed, is_river, source_height, size_x, size_y, _heightmap, _water, _previous_water, "
    "_sediment, _flow, _regolith, _topsoil, _subsoil, _bedrock, _bedrock_types, _velocity_x, _velocity_y, "
    "_wet, _vegetation)\n--\n\n"
    "Advance a landscape by `steps` time steps of creep, slides, water flow, erosion and deposition,\n"
    "regolith and sediment transport, vegetation and soil formation, and render it into textures.\n"
    "Returns a 19-item tuple: the new state in items 0 to 11 (lists; item 9 is `_bedrock_types` itself)\n"
    "and the twelve textures in items 12 to 18, each a flat list of RGBA values; item 15 is a tuple of\n"
    "the four rock-class textures and item 16 a tuple of the three bedrock textures.";

ErodeArguments bind_erode_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    // bind treats null as "not given yet", so the array has to start zeroed.
    PyObject* values[PARAMETER_COUNT] = {};
    bind(args, nargs, kwnames, values);

    ErodeArguments a;
    // Scalars convert in parameter order, so the first faulty one decides which exception the
    // caller sees.
    a.rates.steps = to_unsigned(values[0]);
    convert_rates(values + 1, a.rates);
    a.shape.size_x = to_unsigned(values[12]);
    a.shape.size_y = to_unsigned(values[13]);

    for (int i = 0; i < LIST_ARGUMENT_COUNT; ++i) {
        check_list(values[FIRST_LIST_PARAMETER + i], LIST_ARGUMENT_NAMES[i]);
        a.lists[i] = values[FIRST_LIST_PARAMETER + i];
    }

    // Runs last, so a wrongly typed list is reported ahead of an oversized grid.
    check_grid_size(a.shape);
    return a;
}

}  // namespace tellon::binding
