// OfflineChangePointResult.plot: the series (from the caller's values or from
// the stored segment means) on stacked axes, every change point as a vertical
// line on every axes. matplotlib stays optional: it is imported on each call,
// and every call on it goes by attribute name, so Axes-like objects serve too.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "error_map.hpp"
#include "result_methods.hpp"
#include "result_objects.hpp"
#include "type_support.hpp"

namespace lunor::py {

namespace {

// The series to draw: one sequence per dimension, one value per row, NaN
// where a row has no value.
using Series = std::vector<std::vector<double>>;

// Parsed plot() arguments. The borrowed pointers stay valid for the call because the caller's
// argument tuple and dict hold them; colour and style are references because they may be strings
// built here from defaults.
struct PlotArguments {
  PyObject* values = nullptr;  // borrowed; null when absent
  PyObject* ax = nullptr;      // borrowed; null when absent
  PyObject* title = nullptr;   // borrowed; null when absent
  PyRef breakpoint_color;
  PyRef breakpoint_style;
  // Defaults when the keyword is left out; line_width is range-checked in plot, not while parsing.
  double line_width = 1.5;
  bool show_legend = true;
};

// Owns a new reference, or leaves the call with the exception already set.
PyRef check(PyObject* owned) {
  // A null result means the Python call failed and already set its exception.
  if (owned == nullptr) throw PyErrAlreadySet{};
  return PyRef(owned);
}

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyRef text(to_str(message));
  // If building the message fails, that failure's own exception stays set instead of `type`.
  if (text) PyErr_SetObject(type, text.get());
  throw PyErrAlreadySet{};
}

PyRef py_text(std::string_view text) { return check(to_str(text)); }
PyRef py_u64(std::uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
PyRef py_float(double v) { return check(PyFloat_FromDouble(v)); }

PyRef float_list(const std::vector<double>& values) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) throw PyErrAlreadySet{};
    // PyList_New leaves every slot null and each one is filled once; on a failed float the partly
    // filled list is released by its PyRef.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list;
}

// Keyword arguments in the order given.
PyRef keywords(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  PyRef dict = check(PyDict_New());
  for (const auto& [key, value] : items) {
    // PyDict_SetItemString takes its own reference to the value, so callers keep ownership of what
    // they pass.
    if (PyDict_SetItemString(dict.get(), key, value) < 0) throw PyErrAlreadySet{};
  }
  return dict;
}

// obj.name(*args, **kwargs). The arguments go in a tuple built here, so a
// single tuple argument is never spread into several.
PyRef call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args,
                  PyObject* kwargs = nullptr) {
  // Looking methods up by name is what lets Axes-like objects that are not from matplotlib work.
  PyRef method = check(PyObject_GetAttrString(obj, name));
  PyRef tuple = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (PyObject* a : args) {
    // PyTuple_SetItem steals a reference, so one is added first and the caller's own stays intact.
    Py_INCREF(a);
    PyTuple_SetItem(tuple.get(), i++, a);  // steals the new reference
  }
  // A null kwargs means no keyword arguments.
  return check(PyObject_Call(method.get(), tuple.get(), kwargs));
}

// An integer read the way Python reads an index: int or __index__.
std::uint64_t as_unsigned(PyObject* obj) {
  // PyNumber_Index refuses floats, so a shape entry of 2.0 raises TypeError; a negative value
  // fails the unsigned conversion with OverflowError.
  PyRef index = check(PyNumber_Index(obj));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrAlreadySet{};
  return v;
}

// Drops whatever the failed call set, so the message below is the one the caller sees.
[[noreturn]] void replace_with_type_error(const char* message) {
  PyErr_Clear();
  raise(PyExc_TypeError, message);
}

// ---- Arguments ------------------------------------------------------------------

PlotArguments parse_arguments(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"values",           "ax",         "title",       "breakpoint_color",
                                 "breakpoint_style", "line_width", "show_legend", nullptr};
  PyObject* values = nullptr;
  PyObject* ax = nullptr;
  PyObject* title = nullptr;
  PyObject* color = nullptr;
  PyObject* style = nullptr;
  PyObject* width = nullptr;
  PyObject* legend = nullptr;
  // '|O$OOOOOO': `values` may be given by position, every other argument is keyword-only, all are
  // optional, and any left out stays null.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$OOOOOO:plot", const_cast<char**>(kwlist), &values, &ax, &title,
                                   &color, &style, &width, &legend)) {
    throw PyErrAlreadySet{};
  }
  PlotArguments out;
  // None counts as absent for values and ax.
  out.values = values == Py_None ? nullptr : values;
  out.ax = ax == Py_None ? nullptr : ax;
  if (title != nullptr && title != Py_None) {
    if (!PyUnicode_Check(title)) {
      // raise_argument_type_error sets the exception; the throw that follows leaves with it.
      raise_argument_type_error("plot", "title", "str or None", title);
      throw PyErrAlreadySet{};
    }
    out.title = title;
  }
  // A colour or style that is left out becomes a new default string; a given one must be a str or
  // str subclass, and unlike title, None is refused.
  const auto text_argument = [](PyObject* given, const char* name, std::string_view fallback) {
    if (given == nullptr) return py_text(fallback);
    if (!PyUnicode_Check(given)) {
      raise_argument_type_error("plot", name, "str", given);
      throw PyErrAlreadySet{};
    }
    return PyRef::borrow(given);
  };
  out.breakpoint_color = text_argument(color, "breakpoint_color", "crimson");
  out.breakpoint_style = text_argument(style, "breakpoint_style", "--");
  if (width != nullptr) {
    // PyFloat_AsDouble also takes ints and objects with __float__; a value such as 0 or NaN is
    // accepted here and refused later in plot.
    out.line_width = PyFloat_AsDouble(width);
    if (out.line_width == -1.0 && PyErr_Occurred()) {
      // A value of the wrong type is named; other conversion errors (an int
      // too large for a float) pass through as they are.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrAlreadySet{};
      PyErr_Clear();
      raise_argument_type_error("plot", "line_width", "float", width);
      throw PyErrAlreadySet{};
    }
  }
  if (legend != nullptr) {
    // Only real bools are taken: 1 or a NumPy bool_ is refused.
    if (!PyBool_Check(legend)) {
      raise_argument_type_error("plot", "show_legend", "bool", legend);
      throw PyErrAlreadySet{};
    }
    out.show_legend = legend == Py_True;
  }
  return out;
}

// ---- matplotlib ---------------------------------------------------------------

// "{type name}: {message}" of the pending exception, which is cleared.
std::string take_exception_text() {
  // Taking the error clears it, so a new exception can be raised in its place.
  const FetchedError error = FetchedError::take();
  std::string name = "Exception";
  if (error.type) {
    PyRef n(PyObject_GetAttrString(error.type.get(), "__name__"));
    auto s = n ? utf8(n.get()) : std::nullopt;
    if (s) name = *s;
  }
  // message() also clears a failure of reading the name.
  return name + ": " + error.message().value_or("");
}

PyRef import_pyplot() {
  PyObject* module = PyImport_ImportModule("matplotlib.pyplot");
  if (module != nullptr) return PyRef(module);
  // The import failure's own type and message are appended, so a broken installation reads
  // differently from a missing one.
  raise(PyExc_ImportError,
        "plot() requires optional dependency 'matplotlib'. Install with: python -m pip install matplotlib (" +
            take_exception_text() + ")");
}

// ---- The series -----------------------------------------------------------------

Series series_from_values(PyObject* values, std::uint64_t n, std::uint64_t d) {
  PyRef numpy = check(PyImport_ImportModule("numpy"));
  // asarray makes lists, tuples and arrays alike into one array before the shape checks.
  PyRef array = call_method(numpy.get(), "asarray", {values});
  const std::uint64_t ndim = as_unsigned(check(PyObject_GetAttrString(array.get(), "ndim")).get());
  // A 1-D input is one value per row and is allowed only when d is 0 or 1.
  if (ndim == 1) {
    if (d >= 2) {
      raise(PyExc_ValueError,
            text::format("plot() received univariate values, but diagnostics.d={}; expected multivariate values "
                         "with matching dimensions",
                         d));
    }
    std::vector<double> line;
    // Any error left by append_floats is cleared and replaced by this TypeError.
    if (!append_floats(array.get(), line)) {
      replace_with_type_error("plot() values must be numeric and convertible to float");
    }
    if (line.size() != n) {
      raise(PyExc_ValueError, text::format("plot() values length must equal diagnostics.n; got values_len={}, "
                                           "diagnostics.n={}",
                                           line.size(), n));
    }
    Series out;
    out.push_back(std::move(line));
    return out;
  }
  // For example an array with ndim=3 is refused here.
  if (ndim != 2) raise(PyExc_ValueError, text::format("plot() expects 1D or 2D input values; got ndim={}", ndim));

  std::vector<std::uint64_t> shape;
  {
    PyRef shape_obj = check(PyObject_GetAttrString(array.get(), "shape"));
    PyRef it = check(PyObject_GetIter(shape_obj.get()));
    for (;;) {
      PyRef item(PyIter_Next(it.get()));
      if (!item) {
        if (PyErr_Occurred()) throw PyErrAlreadySet{};
        break;
      }
      shape.push_back(as_unsigned(item.get()));
    }
  }
  // These guards keep shape[0] and shape[1] below in range.
  if (shape.empty()) raise(PyExc_ValueError, "plot() could not determine rows from 2D input shape");
  if (shape.size() == 1) raise(PyExc_ValueError, "plot() could not determine dimensions from 2D input shape");
  const std::uint64_t rows = shape[0];
  const std::uint64_t cols = shape[1];
  if (rows != n) {
    raise(PyExc_ValueError,
          text::format("plot() values rows must equal diagnostics.n; got rows={}, diagnostics.n={}", rows, n));
  }
  if (cols == 0) raise(PyExc_ValueError, "plot() values must contain at least one column");
  // A d of 0 accepts any positive column count; otherwise for example shape (100, 3) passes with
  // d=3 and fails with d=2.
  if (d != 0 && cols != d) {
    raise(PyExc_ValueError,
          text::format("plot() values column count must equal diagnostics.d; got dims={}, diagnostics.d={}", cols, d));
  }

  constexpr const char* kRowsError = "plot() values must be numeric and convertible to a 2D float array";
  std::vector<std::vector<double>> table;
  {
    // Rows come from iterating the array and each row is read by append_floats, so every iteration
    // or conversion failure gets the same TypeError.
    PyRef it(PyObject_GetIter(array.get()));
    if (!it) replace_with_type_error(kRowsError);
    for (;;) {
      PyRef row(PyIter_Next(it.get()));
      if (!row) {
        if (PyErr_Occurred()) replace_with_type_error(kRowsError);
        break;
      }
      std::vector<double> cells;
      if (!append_floats(row.get(), cells)) replace_with_type_error(kRowsError);
      table.push_back(std::move(cells));
    }
  }
  // The rows actually produced are compared with the shape reported earlier, and each row's length
  // with the column count below.
  if (table.size() != rows) {
    raise(PyExc_ValueError, text::format("plot() values rows do not match input shape; got rows={}, shape_rows={}",
                                         table.size(), rows));
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].size() != cols) {
      raise(PyExc_ValueError,
            text::format("plot() values row {} has length {}, expected {}", i, table[i].size(), cols));
    }
  }
  // Every row holds cols cells and there are rows of them, so both sizes fit
  // in memory already.
  Series out(static_cast<std::size_t>(cols), std::vector<double>(table.size()));
  // Transposes the row-major table into one series per column: [[1, 2], [3, 4]] gives the series
  // [1, 3] and [2, 4].
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = 0; j < out.size(); ++j) out[j][i] = table[i][j];
  }
  return out;
}

Series series_from_segments(const PyOfflineChangePointResult& r) {
  // Without values the drawing comes from per-segment means, so stored segments are required.
  if (!r.segments) raise(PyExc_ValueError, "plot() requires values when result.segments are unavailable");
  const std::uint64_t n = r.diagnostics.n;
  std::uint64_t dims = r.diagnostics.d;
  // When d is 0 the width is the longest mean among the segments; segments without a mean add
  // nothing.
  if (dims == 0) {
    for (const auto& s : *r.segments) {
      if (s.mean) dims = std::max<std::uint64_t>(dims, s.mean->size());
    }
    if (dims == 0) raise(PyExc_ValueError, "plot() could not infer dimensionality from diagnostics/segments");
  }
  // n and d come from the stored record, not from memory already held: a
  // table too large to address is a memory error, not an internal failure.
  std::uint64_t cells = 0;
  // The cap keeps the byte size of the cells within ptrdiff_t, the type of the iterator offsets
  // used below.
  constexpr std::uint64_t kMaxCells = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double);
  // The builtin catches the product wrapping around itself, for example dims=2^33 and n=2^33.
  if (__builtin_mul_overflow(dims, n, &cells) || cells > kMaxCells) {
    PyErr_NoMemory();
    throw PyErrAlreadySet{};
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Rows covered by no segment stay NaN.
  Series out(static_cast<std::size_t>(dims), std::vector<double>(static_cast<std::size_t>(n), nan));
  for (std::size_t k = 0; k < r.segments->size(); ++k) {
    const PySegmentStats& s = (*r.segments)[k];
    // Segments are half-open [start, end), so end == start fills nothing; with end <= n also
    // checked, both offsets stay inside a row.
    if (s.end < s.start) {
      raise(PyExc_ValueError, text::format("plot() cannot summarize segments[{}] with end < start", k));
    }
    if (s.end > n) {
      raise(PyExc_ValueError,
            text::format("plot() cannot summarize segments[{}] with end={} beyond diagnostics.n={}", k, s.end, n));
    }
    for (std::size_t j = 0; j < out.size(); ++j) {
      // A dimension the segment's mean lacks, or a segment without a mean, is drawn as NaN over
      // that span.
      const double v = s.mean && s.mean->size() > j ? (*s.mean)[j] : nan;
      // Where spans overlap, later segments overwrite earlier ones.
      std::fill(out[j].begin() + static_cast<std::ptrdiff_t>(s.start), out[j].begin() + static_cast<std::ptrdiff_t>(s.end),
                v);
    }
  }
  return out;
}

// ---- Drawing --------------------------------------------------------------------

PyRef item_of(PyObject* list, std::size_t i) {
  return check(PySequence_GetItem(list, static_cast<Py_ssize_t>(i)));
}

PyObject* plot(const PyOfflineChangePointResult& r, const PlotArguments& a) {
  // Checked before matplotlib is imported; NaN fails the > comparison, so it is refused too.
  if (!std::isfinite(a.line_width) || !(a.line_width > 0.0)) {
    raise(PyExc_ValueError, "plot() requires line_width to be a finite positive float");
  }
  // The import comes before reading the series, so a missing matplotlib is reported ahead of any
  // value error.
  PyRef pyplot = import_pyplot();
  const Series series = a.values != nullptr ? series_from_values(a.values, r.diagnostics.n, r.diagnostics.d)
                                            : series_from_segments(r);
  const std::size_t dims = series.size();
  if (dims == 0) raise(PyExc_ValueError, "plot() could not infer any plottable dimensions");

  PyRef figure;
  PyRef axes;  // a list
  // A given ax is used on its own, which works only for one dimension; its figure is what plot
  // returns.
  if (a.ax != nullptr) {
    if (dims != 1) {
      raise(PyExc_ValueError,
            "plot(ax=...) is only supported for univariate data; omit ax for multivariate plotting");
    }
    figure = PyRef(PyObject_GetAttrString(a.ax, "figure"));
    if (!figure) {
      replace_with_type_error("plot(ax=...) requires a matplotlib Axes-like object with a 'figure' attribute");
    }
    axes = check(PyList_New(0));
    if (PyList_Append(axes.get(), a.ax) < 0) throw PyErrAlreadySet{};
  } else {
    // Height grows by 2.75 per panel with a floor of 3.5: one panel gets 3.5, three panels 8.25.
    const double height = std::max(2.75 * static_cast<double>(dims), 3.5);
    PyRef rows = py_u64(dims);
    PyRef one = py_u64(1);
    PyRef width = py_float(10.0);
    PyRef tall = py_float(height);
    PyRef figsize = check(PyTuple_Pack(2, width.get(), tall.get()));
    // squeeze=False makes subplots return a 2-D grid even for one panel, so ravel and tolist
    // always give a sequence; sharex is set only when there are several panels.
    PyRef kw = keywords({{"sharex", dims != 1 ? Py_True : Py_False}, {"squeeze", Py_False}, {"figsize", figsize.get()}});
    PyRef made = call_method(pyplot.get(), "subplots", {rows.get(), one.get()}, kw.get());
    // subplots returns the figure and the grid of axes, taken here by sequence index.
    figure = item_of(made.get(), 0);
    PyRef grid = item_of(made.get(), 1);
    PyRef flat = call_method(grid.get(), "ravel", {});
    PyRef listed = call_method(flat.get(), "tolist", {});
    // PySequence_List copies into a real list, so PyList_Size and indexing below work whatever
    // tolist returned.
    axes = check(PySequence_List(listed.get()));
  }
  const auto axes_count = static_cast<std::size_t>(PyList_Size(axes.get()));

  PyRef width = py_float(a.line_width);
  // Draws no more series than there are axes.
  for (std::size_t i = 0; i < std::min(dims, axes_count); ++i) {
    PyRef axis = item_of(axes.get(), i);
    PyRef line = float_list(series[i]);
    // The line label is 'signal' for one series and 'signal[i]' otherwise; the y label 'x[i]' is
    // set only when there are several.
    PyRef label = py_text(dims == 1 ? std::string("signal") : text::format("signal[{}]", i));
    PyRef kw = keywords({{"linewidth", width.get()}, {"label", label.get()}});
    call_method(axis.get(), "plot", {line.get()}, kw.get());
    if (dims != 1) {
      PyRef ylabel = py_text(text::format("x[{}]", i));
      call_method(axis.get(), "set_ylabel", {ylabel.get()});
    }
  }

  PyRef breakpoint_width = py_float(1.25);
  PyRef change_point_label = py_text("change-point");
  // Change points go on every axes, each at its row index on the x axis.
  for (std::size_t i = 0; i < axes_count; ++i) {
    PyRef axis = item_of(axes.get(), i);
    for (std::size_t k = 0; k < r.change_points.size(); ++k) {
      PyRef position = py_u64(r.change_points[k]);
      PyRef kw = keywords({{"color", a.breakpoint_color.get()},
                           {"linestyle", a.breakpoint_style.get()},
                           {"linewidth", breakpoint_width.get()}});
      // Only the very first line is labelled, so the legend names the
      // change points once.
      if (i == 0 && k == 0 && PyDict_SetItemString(kw.get(), "label", change_point_label.get()) < 0) {
        throw PyErrAlreadySet{};
      }
      call_method(axis.get(), "axvline", {position.get()}, kw.get());
    }
  }

  // The title goes on the first axes and the 't' x label on the axes at index dims - 1.
  if (a.title != nullptr) call_method(item_of(axes.get(), 0).get(), "set_title", {a.title});
  PyRef t = py_text("t");
  call_method(item_of(axes.get(), dims - 1).get(), "set_xlabel", {t.get()});
  if (a.show_legend) {
    PyRef best = py_text("best");
    PyRef kw = keywords({{"loc", best.get()}});
    // legend is called on each axes; only the first also lists the change-point label.
    for (std::size_t i = 0; i < axes_count; ++i) call_method(item_of(axes.get(), i).get(), "legend", {}, kw.get());
  }
  call_method(figure.get(), "tight_layout", {});
  // The new reference to the figure passes to the caller.
  return figure.release();
}

}  // namespace

// Python entry point for the plot method: parses the arguments, then draws from the result held by
// self, with nullptr as the value returned when the call fails.
PyObject* offline_result_plot(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary(
      [&]() -> PyObject* {
        const PlotArguments arguments = parse_arguments(args, kwargs);
        return plot(payload<PyOfflineChangePointResult>(self), arguments);
      },
      static_cast<PyObject*>(nullptr));
}

}  // namespace lunor::py
