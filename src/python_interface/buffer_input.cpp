/*
 * Copies coordinates or counts straight out of an exported Python buffer into C++ vectors. Both
 * entry points take one path: a BufferView acquires the buffer, the dimensions are checked,
 * element_of finds the item type, and with_element_type turns that runtime choice into the
 * template argument of a copy loop. A buffer that fails a check gives nullopt with no Python error
 * set, so the caller can still try the sequence protocol. A negative count throws instead, and
 * unwinding releases the buffer.
 */
#include "python_interface/buffer_input.hpp"

#include <bit>
#include <cstring>
#include <type_traits>

#include "python_interface/py_ref.hpp"

namespace lomvar {
namespace {

// A buffer held for the lifetime of the object; `held` is false when the object
// exports none (or none of the kind asked for), in which case no error is left set.
class BufferView {
 public:
  explicit BufferView(PyObject* object) {
    if (PyObject_CheckBuffer(object) == 0) return;
    if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) != 0) {
      PyErr_Clear();
      return;
    }
    // Set only after a successful acquisition, so the destructor never releases a view that was
    // not filled.
    held_ = true;
  }
  // A copy would release the same view a second time.
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }

  bool held() const { return held_; }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

enum class Element { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

// The item type of a buffer, decided by the format letter and the item size together;
// nullopt for anything but one native-order number per item.
std::optional<Element> element_of(const Py_buffer& view) {
  const char* format = view.format == nullptr ? "B" : view.format;
  constexpr bool little = std::endian::native == std::endian::little;
  switch (*format) {
    case '@':
    case '=':
      ++format;
      break;
    case '<':
      if (!little) return std::nullopt;
      ++format;
      break;
    case '>':
    case '!':
      if (little) return std::nullopt;
      ++format;
      break;
    default:
      break;
  }
  // After the optional order mark exactly one letter may remain: on a little-endian machine "<d"
  // passes as "d", while "2d", "dd" and an empty format are refused.
  if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
  const Py_ssize_t size = view.itemsize;
  // The letter decides the kind and the item size the width, because a letter's width varies: "l"
  // takes 4 bytes after "=" but 8 in native mode on 64-bit Linux.
  switch (format[0]) {
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n':
      if (size == 1) return Element::i8;
      if (size == 2) return Element::i16;
      if (size == 4) return Element::i32;
      if (size == 8) return Element::i64;
      return std::nullopt;
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N':
      if (size == 1) return Element::u8;
      if (size == 2) return Element::u16;
      if (size == 4) return Element::u32;
      if (size == 8) return Element::u64;
      return std::nullopt;
    case 'f':
      if (size == 4) return Element::f32;
      return std::nullopt;
    case 'd':
      if (size == 8) return Element::f64;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Calls visit(T{}) with the C++ type of the element.
template <class Visit>
decltype(auto) with_element_type(Element element, Visit&& visit) {
  switch (element) {
    case Element::i8: return visit(std::int8_t{});
    case Element::i16: return visit(std::int16_t{});
    case Element::i32: return visit(std::int32_t{});
    case Element::i64: return visit(std::int64_t{});
    case Element::u8: return visit(std::uint8_t{});
    case Element::u16: return visit(std::uint16_t{});
    case Element::u32: return visit(std::uint32_t{});
    case Element::u64: return visit(std::uint64_t{});
    case Element::f32: return visit(float{});
    case Element::f64: break;
  }
  return visit(double{});
}

// The byte stride of dimension d; an exporter that gives no strides is C-contiguous.
Py_ssize_t stride(const Py_buffer& view, int d) {
  if (view.strides != nullptr) return view.strides[d];
  // For shape (3, 4) and 8-byte items, dimension 0 gives 8 * 4 = 32 and dimension 1 gives 8.
  Py_ssize_t s = view.itemsize;
  for (int k = view.ndim - 1; k > d; --k) s *= view.shape[k];
  return s;
}

template <class T>
T load(const char* at) {
  T value;
  // Strided items may sit at unaligned addresses, so the bytes are copied rather than read through
  // a T pointer.
  std::memcpy(&value, at, sizeof value);
  return value;
}

// A number as the sequence path sees it: first a double, then rounded to a float.
template <class T>
float coordinate(T value) {
  // The detour can change the result for 64-bit integers: 2^60 + 2^36 + 1 loses its final 1 in the
  // double, becomes a tie and rounds to 2^60, where a direct cast would give 2^60 + 2^37.
  return static_cast<float>(static_cast<double>(value));
}

template <class T>
void copy_coordinates(const Py_buffer& view, Py_ssize_t n, Py_ssize_t d, float* out) {
  const char* base = static_cast<const char*>(view.buf);
  const Py_ssize_t row_stride = stride(view, 0);
  const Py_ssize_t item_stride = stride(view, 1);
  constexpr auto size = static_cast<Py_ssize_t>(sizeof(T));
  // Rows without gaps can be read as one run: float32 items with d = 3 need strides of 4 and 12.
  if (item_stride == size && row_stride == size * d) {
    const Py_ssize_t total = n * d;
    for (Py_ssize_t i = 0; i < total; ++i) out[i] = coordinate(load<T>(base + i * size));
    return;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Offsets are signed: a negative stride walks backwards from buf, and a zero stride rereads
    // the same row.
    const char* row = base + i * row_stride;
    float* target = out + i * d;
    for (Py_ssize_t j = 0; j < d; ++j) target[j] = coordinate(load<T>(row + j * item_stride));
  }
}

// The interpreter's own error for a negative count: the same text as on the sequence path.
[[noreturn]] void raise_negative_count(long long value) {
  PyRef number = own(PyLong_FromLongLong(value));
  // The return value is dropped because the call is made for the OverflowError it sets; value must
  // therefore be negative.
  PyLong_AsUnsignedLongLong(number.get());
  throw_python_error();
}

template <class T>
void copy_counts(const Py_buffer& view, Py_ssize_t n, std::uint64_t* out) {
  const char* base = static_cast<const char*>(view.buf);
  const Py_ssize_t item_stride = stride(view, 0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const T value = load<T>(base + i * item_stride);
    if constexpr (std::is_signed_v<T>) {
      // Tested before the cast below, which would turn -1 into 2^64 - 1.
      if (value < 0) raise_negative_count(static_cast<long long>(value));
    }
    out[i] = static_cast<std::uint64_t>(value);
  }
}

}  // namespace

std::optional<PointRows> point_rows_from_buffer(PyObject* object) {
  const BufferView buffer(object);
  if (!buffer.held()) return std::nullopt;
  const Py_buffer& view = buffer.view();
  if (view.ndim != 2 || view.shape == nullptr) return std::nullopt;
  const auto element = element_of(view);
  if (!element) return std::nullopt;

  const Py_ssize_t n = view.shape[0];
  const Py_ssize_t d = view.shape[1];
  // A buffer is rectangular, so the ragged field is left untouched here.
  PointRows rows;
  rows.count = static_cast<std::uint64_t>(n);
  rows.dim = static_cast<std::uint64_t>(d);
  rows.values.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(d));
  with_element_type(*element, [&](auto type) {
    copy_coordinates<decltype(type)>(view, n, d, rows.values.data());
  });
  return rows;
}

std::optional<std::vector<std::uint64_t>> counts_from_buffer(PyObject* object) {
  const BufferView buffer(object);
  if (!buffer.held()) return std::nullopt;
  const Py_buffer& view = buffer.view();
  if (view.ndim != 1 || view.shape == nullptr) return std::nullopt;
  const auto element = element_of(view);
  if (!element || *element == Element::f32 || *element == Element::f64) return std::nullopt;

  const Py_ssize_t n = view.shape[0];
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(n));
  with_element_type(*element, [&](auto type) {
    using T = decltype(type);
    // The lambda is instantiated for float and double too, although they were turned away above;
    // this condition keeps copy_counts to integer types.
    if constexpr (std::is_integral_v<T>) copy_counts<T>(view, n, counts.data());
  });
  return counts;
}

}  // namespace lomvar
