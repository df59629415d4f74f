\name{loo_criterion}
\alias{loo_criterion}
\title{Leave-one-out criterion of the linear smoother}
\description{
Computes, for each smoothing parameter, the leave-one-out cross-validation
criterion of kalvorn's linear smoother by calling its compiled routine
\code{crval_} through the interface kalvorn registers for packages.
}
\usage{
loo_criterion(y, phi, penalty, lambda)
}
\arguments{
\item{y}{Curves, one a column, sampled at the rows of \code{phi}.}
\item{phi}{Basis matrix, one row per sampling point.}
\item{penalty}{Penalty matrix, one row and column per basis function.}
\item{lambda}{Smoothing parameters.}
}
\value{The criterion for each value of \code{lambda}.}
\examples{
b <- kalvorn::bspline(seq(0, 12, by = 2))
phi <- kalvorn::eval_basis(b, seq(0.5, 11.5))
loo_criterion(matrix(datasets::nottem, 12), phi, kalvorn::basis_penalty(b), c(0.01, 0.1))
}
