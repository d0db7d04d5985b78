# Writes the desktop's launcher entry (QM_DESKTOP_IN to QM_DESKTOP_OUT) for the program installed at
# QM_INSTALLED_PROGRAM. Its Exec is one argument, quoted as the desktop entry format asks, so that a
# prefix with a space (or a quote, a dollar sign, a backquote, a backslash or a percent sign) still starts
# that program: inside the quotes ", `, $ and \ take a backslash, and the format's own string escape then
# doubles every backslash; % is doubled, as it starts a field code.
set(exec "${QM_INSTALLED_PROGRAM}")
string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
string(REPLACE "\"" "\\\\\"" exec "${exec}")
string(REPLACE "`" "\\\\`" exec "${exec}")
string(REPLACE "$" "\\\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(QM_DESKTOP_EXEC "\"${exec}\"")
configure_file("${QM_DESKTOP_IN}" "${QM_DESKTOP_OUT}" @ONLY)
