# One-sample robust locations for the tests: the one-cell case of
# huber_cells() and mm_cells(), with the argument checks of a user-level
# function. They run in the package's namespace, which holds the cell fits.

# Huber's proposal 2 of y; the list of huber_cells() for one cell, with the
# residuals y - location.
huber_location <- function(y, k = 1.5, tol = 1e-10, maxit = 50L) {
  fn <- "huber_location"
  y <- as_real(y, fn, "y")
  k <- positive_scalar(k, fn, "k")
  ctl <- check_control(tol, maxit, fn)
  f <- huber_cells(unname(y), rep.int(1L, length(y)), 1L, k, ctl, residuals = TRUE)
  list(location = f$location, scale = f$scale, variance = f$variance, iterations = f$iterations,
       converged = f$converged, residuals = keep_names(f$residuals, y), status = f$status)
}

# The biweight MM-location of y; the list of mm_cells() for one cell, with the
# residuals y - location.
mm_location <- function(y, c_psi = 4.685061, c_chi = 1.54764, b = 0.5, tol = 1e-10,
                        maxit = 50L) {
  fn <- "mm_location"
  y <- as_real(y, fn, "y")
  c_psi <- positive_scalar(c_psi, fn, "c_psi")
  c_chi <- positive_scalar(c_chi, fn, "c_chi")
  b <- open_unit_scalar(b, fn, "b")
  ctl <- check_control(tol, maxit, fn)
  f <- mm_cells(unname(y), rep.int(1L, length(y)), 1L, ctl, c_psi, c_chi, b, residuals = TRUE)
  list(location = f$location, scale = f$scale, se = f$se, s_location = f$s_location,
       iterations = f$iterations, s_iterations = f$s_iterations, converged = f$converged,
       residuals = keep_names(f$residuals, y), status = f$status)
}

environment(huber_location) <- asNamespace("vekra")
environment(mm_location) <- asNamespace("vekra")
