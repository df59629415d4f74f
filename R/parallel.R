# Where the work of one R call is split into independent units: the values of
# a criterion grid, the curves of a many-curve fit. Every caller hands over
# the number of units and a function of a contiguous run of unit indices that
# makes one library call for that run; the runs' results come back as a list
# in unit order, for the caller to put together.
#
# For now this evaluates a single run covering every unit, so each caller
# makes exactly the one library call it always made.
.chunked <- function(n, fun, ..., label = NULL) {
  if (n == 0L) return(list())
  list(fun(seq_len(n), ...))
}
