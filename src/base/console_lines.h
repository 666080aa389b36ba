// The console's fixed lines, in the program's own words, all in one place:
// a file's outcome, the upload's total, the clean-up's. What follows a colon
// is the caller's (a name, already printable, or a reason, made printable
// here); the words and signs before it never change, for the operators and
// scripts that read them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace respaldo {

// "✓ Subido: NAME"
std::string uploaded_line(std::string_view name);
// "✗ Error de tamaño: NAME": the copy's size is not the file's.
std::string size_differs_line(std::string_view name);
// "✗ Error subiendo NAME: REASON"
std::string upload_failed_line(std::string_view name, std::string_view reason);
// "↻ Aplazado NAME: REASON": left for a later run, no failure.
std::string held_back_line(std::string_view name, std::string_view reason);
// "Archivos subidos: N"
std::string uploaded_total_line(std::size_t count);
// "✗ Error borrando NAME: REASON"
std::string delete_failed_line(std::string_view name, std::string_view reason);
// "✓ Archivos eliminados: N"
std::string deleted_total_line(std::size_t count);
// "✗ Errores: N": the clean-up's failed entries, counted again at its end.
std::string cleanup_errors_line(std::size_t count);

}  // namespace respaldo
