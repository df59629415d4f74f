/* Calls the library from C: a Kronecker product and a one-curve smooth. */
#include <kalvorn.h>
#include <math.h>
#include <stdio.h>

int main(void) {
  const double a[2] = {2.0, -1.0}, b[2] = {3.0, 5.0};
  const int two = 2, one = 1;
  double c[4];
  kron_(a, &two, &one, b, &one, &two, c); /* (2 x 1) (x) (1 x 2) */
  if (c[0] != 6.0 || c[1] != -3.0 || c[2] != 10.0 || c[3] != -5.0) return 1;

  /* A straight line through four points is reproduced exactly by the basis
   * {1, t} when the penalty is zero. */
  const double y[4] = {1.0, 3.0, 5.0, 7.0};
  const double phi[8] = {1, 1, 1, 1, 0, 1, 2, 3};
  const double penalty[4] = {0, 0, 0, 0}, lambda = 0.0;
  const int npoints = 4, nbasis = 2;
  double coef[2];
  coefest_(y, phi, &one, &nbasis, &npoints, &lambda, penalty, coef);
  if (fabs(coef[0] - 1.0) > 1e-12 || fabs(coef[1] - 2.0) > 1e-12) return 2;
  printf("consumer ok\n");
  return 0;
}
