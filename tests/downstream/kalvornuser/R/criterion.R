loo_criterion <- function(y, phi, penalty, lambda) {
  y <- as.matrix(y)
  phi <- as.matrix(phi)
  stopifnot(is.numeric(y), is.numeric(phi), nrow(y) == nrow(phi), nrow(y) >= 2L,
            is.numeric(penalty), all(dim(penalty) == ncol(phi)),
            is.numeric(lambda), length(lambda) >= 1L)
  storage.mode(y) <- storage.mode(phi) <- storage.mode(penalty) <- "double"
  .Call(C_loo_criterion, y, phi, penalty, as.double(lambda))
}
