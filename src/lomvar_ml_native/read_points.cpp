#include "lomvar_ml_native/read_points.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "lomvar_ml_native/native_errors.hpp"
#include "lomvar_ml_native/python_run.hpp"
#include "python_interface/arguments.hpp"
#include "python_interface/convert.hpp"
#include "python_interface/errors.hpp"
#include "space/space.hpp"
#include "utilities/error.hpp"

namespace lomvar::ml {
namespace {

constexpr std::array kReadParams{Param{"path", ParamKind::required}};
constexpr Signature kRead{"read_points()", kReadParams};

// The errno of opening `path` for reading, 0 when it opens as a file that is no directory.
// Without blocking: a FIFO without a writer is waited for by the reader, stoppably.
int open_error(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat status {};
  const bool directory = ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  ::close(fd);
  return directory ? EISDIR : 0;
}

// The path as the operating system takes it: the bytes of os.fsencode(path), so names that
// are no UTF-8 work too.
std::string path_bytes(PyObject* object) {
  if (PyBytes_Check(object) == 0) return to_path(object);
  std::string path(PyBytes_AsString(object), static_cast<std::size_t>(PyBytes_Size(object)));
  if (path.find('\0') != std::string::npos) raise_python(PyExc_ValueError, "embedded null byte");
  return path;
}

template <class T>
PyRef bytearray_of(const std::vector<T>& values) {
  return own(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                           static_cast<Py_ssize_t>(values.size() * sizeof(T))));
}

}  // namespace

PyObject* read_points(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return native_guarded([&] {
    const auto given = parse_arguments<1>(kRead, args, kwargs);
    const std::string path = convert_argument("path", given[0].get(), path_bytes);

    int error = 0;
    std::optional<SpaceND> space;
    std::optional<std::string> refused;
    run_released(Callbacks{}, [&] {
      error = open_error(path);
      if (error != 0) return;
      try {
        space = SpaceND::by_file(path, 1000, false);
      } catch (const InternalError& failure) {
        refused = failure.message();
      }
    });
    if (error != 0) {
      errno = error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, given[0].get());
      throw_python_error();
    }
    if (refused) raise_problem(*refused);

    static_assert(sizeof(std::uint64_t) == sizeof(std::int64_t));
    PyRef coordinates = bytearray_of(space->values);
    PyRef labels = bytearray_of(space->colors);
    PyRef n = count_to_py(space->size());
    PyRef d = count_to_py(space->dim);
    return own(PyTuple_Pack(4, coordinates.get(), labels.get(), n.get(), d.get()));
  });
}

}  // namespace lomvar::ml
