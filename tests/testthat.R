library(testthat)
library(kalvorn)

test_check("kalvorn")
