# vekra_control(): one object with the settings of every fit, giving the fit
# of the per-argument form bit for bit, and refusing bad settings by name.

# The value (without its call) and the warnings of a fit.
fit_and_warnings <- function(expr) {
  seen <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  value$call <- NULL
  list(value = value, warnings = seen)
}

set.seed(41)
g <- factor(rep(letters[1:4], c(7, 9, 8, 10)))
y <- rnorm(length(g), as.integer(g), c(1, 2, 0.5, 3)[g])
y[c(3, 20)] <- c(15, -12)
r <- c(rnorm(30, sd = 2), 25, -30)
x <- seq(-1, 1, length.out = 60)
rv <- rnorm(60, sd = exp((0.5 + x) / 2))
d <- data.frame(x = x, y = 1 + x + rv, lab = gl(6, 10))

test_that("a control object gives the fit of the same settings given one by one", {
  # settings chosen so that each changes the fit from its defaults
  cases <- list(
    list(f = fit_group_effects, args = list(y, g, robust = "huber"), set = list(k = 1.1, maxit = 2L)),
    list(f = fit_group_effects, args = list(y ~ g, data = data.frame(y, g), robust = "biweight"),
         set = list(tol = 1e-2, maxit = 1L)),
    list(f = fit_huber_scale, args = list(r), set = list(k = 1.2, tol = 1e-3, maxit = 2L)),
    list(f = fit_biweight_scale, args = list(r, p = 1L), set = list(c = 2, tol = 1e-2)),
    list(f = fit_variance_model, args = list(rv, cbind(1, x)), set = list(tol = 1e-1, maxit = 1L)),
    list(f = fit_hetero_lm, args = list(y ~ x, variance = ~ x, data = d), set = list(tol = 1e-1, maxit = 1L)),
    list(f = fit_random_groups, args = list(y ~ lab, data = d, robust = "huber"),
         set = list(k = 1.1, tol = 1e-2, maxit = 1L)))
  for (cs in cases) {
    one_by_one <- fit_and_warnings(do.call(cs$f, c(cs$args, cs$set)))
    by_control <- fit_and_warnings(do.call(cs$f, c(cs$args, list(control = do.call(vekra_control, cs$set)))))
    as_list <- fit_and_warnings(do.call(cs$f, c(cs$args, list(control = cs$set))))
    defaults <- fit_and_warnings(do.call(cs$f, cs$args))
    expect_identical(by_control, one_by_one)
    expect_identical(as_list, one_by_one)
    expect_false(identical(defaults$value, one_by_one$value))
  }
})

test_that("settings a fit does not use are ignored, and NULL keeps the fit's default", {
  plain <- fit_and_warnings(fit_variance_model(rv, cbind(1, x)))
  expect_identical(fit_and_warnings(fit_variance_model(rv, cbind(1, x), control = vekra_control(k = 3, c = 2))), plain)
  expect_identical(fit_and_warnings(fit_variance_model(rv, cbind(1, x), control = vekra_control())), plain)
  expect_identical(names(vekra_control(maxit = 3, c = 2)), c("maxit", "c"))
  expect_identical(vekra_control(maxit = 3)$maxit, 3L)
})

test_that("bad settings are refused naming the function and the setting", {
  cases <- list(
    list(list(tol = -1), "'tol' is -1; a positive tolerance"),
    list(list(tol = 0), "'tol' is 0; a positive tolerance"),
    list(list(tol = NA_real_), "'tol' is NA; a positive tolerance"),
    list(list(tol = "a"), "'tol' is a character vector"),
    list(list(maxit = 0L), "'maxit' is 0; at least one iteration"),
    list(list(maxit = 2.5), "'maxit'"),
    list(list(maxit = c(1, 2)), "'maxit' is a double vector of length 2"),
    list(list(k = 0), "'k' is 0; a positive finite number"),
    list(list(k = Inf), "'k' is Inf; a positive finite number"),
    list(list(c = -2), "'c' is -2; a positive finite number"))
  for (cs in cases) {
    expect_error(do.call(vekra_control, cs[[1L]]), paste0("^vekra_control\\(\\): ", cs[[2L]]))
    # a plain list is checked by the fit, naming the setting within 'control'
    pattern <- paste0("^fit_huber_scale\\(\\): 'control\\$", substring(cs[[2L]], 2L))
    expect_error(fit_huber_scale(r, control = cs[[1L]]), pattern)
  }
  expect_error(fit_group_effects(y, g, tol = 1e-4, control = vekra_control(tol = 1e-4)),
               "^fit_group_effects\\(\\): 'control' sets 'tol', which the call gives too")
  expect_error(fit_hetero_lm(y ~ x, data = d, maxit = 5, control = list(maxit = 5)),
               "^fit_hetero_lm\\(\\): 'control' sets 'maxit', which the call gives too")
  expect_error(fit_random_groups(y ~ lab, data = d, control = list(tols = 1)),
               "^fit_random_groups\\(\\): 'control' holds the setting \"tols\"; settings named once each")
  expect_error(fit_variance_model(rv, control = list(1e-3)),
               "^fit_variance_model\\(\\): 'control' holds an unnamed setting")
  expect_error(fit_biweight_scale(r, control = list(tol = 1, tol = 2)),
               "^fit_biweight_scale\\(\\): 'control' holds the setting \"tol\" twice")
  expect_error(fit_group_effects(y, g, control = 1e-3),
               "^fit_group_effects\\(\\): 'control' is a double vector; a list from vekra_control\\(\\) is expected")
})
