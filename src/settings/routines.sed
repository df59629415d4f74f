# Lists the routines of the public header, one name a line, from its
# declaration lines "KALVORN_API void name(...". A line beginning with
# KALVORN_API in any other form comes out whole after "unreadable: ", which
# every caller refuses. Usage: sed -n -f src/settings/routines.sed inst/include/kalvorn.h
/^KALVORN_API void [a-z_][a-z0-9_]*(/{
s/^KALVORN_API void \([a-z_][a-z0-9_]*\)(.*/\1/
p
d
}
/^KALVORN_API/s/^/unreadable: /p
