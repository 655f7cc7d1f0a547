library(testthat)
library(vekra)

test_check("vekra")
