/*
 * Composes the report lines as text only; printing is left to the caller. Lines that carry a
 * reason share one helper, and the others append a name or a count to a fixed start.
 */
#include "base/console_lines.h"

#include "base/printable.h"

namespace respaldo {
namespace {

// Nothing is put between `start` and `name`, so `start` must end in its own space: "Error borrando
// ", "a.txt" and "denied" give "Error borrando a.txt: denied". Only the reason passes through
// printable.
std::string with_reason(std::string_view start, std::string_view name, std::string_view reason) {
  return std::string(start) + std::string(name) + ": " + printable(reason);
}

}  // namespace

std::string uploaded_line(std::string_view name) { return "\u2713 Subido: " + std::string(name); }

std::string size_differs_line(std::string_view name) { return "\u2717 Error de tama\u00f1o: " + std::string(name); }

std::string upload_failed_line(std::string_view name, std::string_view reason) {
  return with_reason("\u2717 Error subiendo ", name, reason);
}

std::string held_back_line(std::string_view name, std::string_view reason) {
  return with_reason("\u21bb Aplazado ", name, reason);
}

std::string uploaded_total_line(std::size_t count) { return "Archivos subidos: " + std::to_string(count); }

std::string delete_failed_line(std::string_view name, std::string_view reason) {
  return with_reason("\u2717 Error borrando ", name, reason);
}

std::string deleted_total_line(std::size_t count) { return "\u2713 Archivos eliminados: " + std::to_string(count); }

std::string cleanup_errors_line(std::size_t count) { return "\u2717 Errores: " + std::to_string(count); }

}  // namespace respaldo
