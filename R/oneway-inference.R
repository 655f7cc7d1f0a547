# Inference of the one-way fit from per-group summaries: K x p matrices of
# locations m and of their variances v (one column per response), and the
# degrees of freedom of each group's variance, dof (a K-vector, n_k - 1).
#
# Every statistic is computed in a scaled form so that it does not depend on
# the units of the data: variances as ratios to the column's largest (or,
# for weights, its smallest) variance, and deviations of the locations in
# units of the largest standard error. Nothing is squared or inverted in the
# data's own units, so results hold at 1e-150 and at 1e150 as they do at 1.

# Column maxima and minima of a matrix.
col_max <- function(x) if (nrow(x) == 1L) x[1L, ] else do.call(pmax, lapply(seq_len(nrow(x)), function(i) x[i, ]))
col_min <- function(x) if (nrow(x) == 1L) x[1L, ] else do.call(pmin, lapply(seq_len(nrow(x)), function(i) x[i, ]))

# Satterthwaite's degrees of freedom of sum_j a_j, independent terms a_j (K x
# p, in any common scale) each with dof_j degrees of freedom.
satterthwaite <- function(a, dof) colSums(a)^2 / colSums(a^2 / dof)

# Effects about the unweighted mean of the group means: alpha_k = m_k - mean(m),
# linear in the means with coefficients c_kj = [j = k] - 1/K, so
# Var(alpha_k) = sum_j c_kj^2 v_j exactly and Satterthwaite's df apply. The
# centre (1/K) sum_j m_j has variance sum_j v_j / K^2.
equal_inference <- function(m, v, dof, sizes) {
  K <- nrow(m)
  vmax <- col_max(v)
  r <- sweep(v, 2L, vmax, "/")                     # v_j / max v, in (0, 1]
  centre <- colMeans(m)
  effects <- sweep(m, 2L, centre)
  # c_kj^2 v_j: (1 - 1/K)^2 v_k for j = k, v_j / K^2 otherwise
  var_terms <- function(r) {
    own <- (1 - 1 / K)^2 * r
    other <- r / K^2
    list(own = own, other = other, sum = own + rep(colSums(other), each = K) - other)
  }
  a <- var_terms(r)
  b <- var_terms(moderated(r, dof, sizes))
  other_sq <- b$other^2 / dof
  den <- b$own^2 / dof + rep(colSums(other_sq), each = K) - other_sq
  list(effects = effects, se = sqrt(a$sum) * rep(sqrt(vmax), each = K), df = b$sum^2 / den,
       grand_mean = centre, grand_se = sqrt(colSums(r)) / K * sqrt(vmax),
       grand_df = satterthwaite(moderated(r, dof, sizes), dof))
}

# The variances that weigh the terms of Satterthwaite's df. A variance on two
# or three degrees of freedom is so noisy that the df it implies moves with
# the very error that makes the t statistic large: when a group's variance
# comes out small, its share of the standard error shrinks and the df grow,
# just when the interval is already too short. The df therefore take each
# group's variance per observation moderated toward their geometric mean,
# log s_j^2 -> (1 - l_j) log s_j^2 + l_j mean(log s^2) with l_j = 2 / (n_j + 1)
# (1/2 at three observations, 1/6 at eleven, 1/16 at thirty-one); the
# standard errors keep the group's own variance.
moderated <- function(r, dof, sizes) {
  lambda <- 2 / (dof + 2)
  per_obs <- log(r * sizes)
  centre <- colMeans(per_obs)
  exp((1 - lambda) * per_obs + lambda * rep(centre, each = nrow(r))) / sizes
}

# Effects about the precision-weighted mean theta = sum_j h_j m_j, h_j =
# w_j / W, w_j = 1 / v_j. Their covariance with the weights taken as known is
# (I - 1 h') diag(v) (I - h 1'); weights estimated from the same data add to
# every element the variance that they give theta, to first order in the
# deviations of the means and to second order in the weights' own error:
#   E = (2 / W) sum_j h_j (1 - h_j) / dof_j + sum_j h_j^2 (2 / dof_j) (m_j - theta)^2,
# the second term because d theta / d w_j = (m_j - theta) / W and
# Var(w_j) ~ 2 w_j^2 / dof_j.
precision_inference <- function(m, v, dof) {
  K <- nrow(m)
  vmin <- col_min(v)
  vmax <- col_max(v)
  q <- 1 / sweep(v, 2L, vmin, "/")                 # w_j / max w, in (0, 1]
  Q <- colSums(q)
  h <- sweep(q, 2L, Q, "/")
  # theta about the location of the most precise group, whose weight may be
  # all but one: no accuracy is lost to the others' tiny weights
  top <- max.col(t(q), ties.method = "first") + K * (seq_len(ncol(m)) - 1L)
  ref <- m[top]
  theta <- ref + colSums(h * sweep(m, 2L, ref))
  effects <- sweep(m, 2L, theta)
  # in units of the largest variance: 1/W = vmin / Q, deviations over sqrt(vmax)
  r <- sweep(v, 2L, vmax, "/")
  inv_W <- (vmin / vmax) / Q
  z <- sweep(effects, 2L, sqrt(vmax), "/")
  second <- 2 * inv_W * colSums(h * (1 - h) / dof)
  first <- colSums(h^2 * (2 / dof) * z^2)
  extra <- second + first
  var_k <- pmax(r - rep(inv_W, each = K), 0) + rep(extra, each = K)
  # Satterthwaite on the linear part, c_j = [j = k] - h_j: c_j^2 v_j is
  # (1 - h_k)^2 v_k for j = k and h_j^2 v_j = h_j / W otherwise
  own <- (1 - h)^2 * r
  other <- sweep(h, 2L, inv_W, "*")
  other_sq <- other^2 / dof
  num <- own + (rep(colSums(other), each = K) - other)
  den <- own^2 / dof + (rep(colSums(other_sq), each = K) - other_sq)
  list(effects = effects, se = sqrt(var_k) * rep(sqrt(vmax), each = K), df = num^2 / den,
       grand_mean = theta, grand_se = sqrt(inv_W + extra) * sqrt(vmax),
       grand_df = 1 / colSums(h^2 / dof), weights_var = extra * vmax)
}

# P(F > f) for F ~ F(df1, df2), elementwise (df1 and df2 recycled): the
# native F tail that the fits' Welch tests take on threads, within about
# 1e-13 of pf(f, df1, df2, lower.tail = FALSE).
f_upper_tail <- function(f, df1, df2) {
  n <- length(f)
  .Call(C_f_upper_tail_call, as.double(f), rep_len(as.double(df1), n), rep_len(as.double(df2), n),
        threads_in_use())
}

# Welch's heteroscedastic F test of every column, from locations m with
# variances v, in the scaled form of precision_inference().
welch_columns <- function(m, v, n) {
  K <- nrow(m)
  vmin <- col_min(v)
  q <- 1 / sweep(v, 2L, vmin, "/")
  h <- sweep(q, 2L, colSums(q), "/")
  top <- max.col(t(q), ties.method = "first") + K * (seq_len(ncol(m)) - 1L)
  ref <- m[top]
  centre <- ref + colSums(h * sweep(m, 2L, ref))
  z2 <- (sweep(m, 2L, centre) / sqrt(v))^2          # w_j (m_j - centre)^2
  lambda <- colSums((1 - h)^2 / (n - 1))
  F <- colSums(z2) / (K - 1) / (1 + 2 * (K - 2) * lambda / (K^2 - 1))
  df2 <- (K^2 - 1) / (3 * lambda)
  list(F = F, df1 = rep(K - 1, ncol(m)), df2 = df2, p.value = f_upper_tail(F, K - 1, df2))
}

# Covariance matrix of the effects of a single-response fit.
effects_vcov <- function(fit) {
  v <- fit$var_means
  K <- length(v)
  if (fit$center == "equal") {
    V <- diag(v, K) - outer(v, v, "+") / K + sum(v) / K^2
  } else {
    s <- min(v)
    inv_W <- s / sum(s / v)
    V <- diag(v, K) - inv_W + fit$weights_var
  }
  dimnames(V) <- list(names(v), names(v))
  V
}

# The reference distributions of a precision-centred fit of small groups,
# from one set of draws taken from `seed` (the user's random stream is left
# as it was), so that a fit gives the same intervals every time:
# - for the centre, the parametric bootstrap-t: every group's location drawn
#   from N(m_j, v_j) and its variance as v_j chi^2_dof / dof, the fit made
#   again and the centre studentized by its own delta-method standard error;
# - for the effects, generalized pivotal quantities: mu_j = m_j - Z_j
#   sqrt(v_j dof / U_j) and v_j dof / U_j for the variance (Z standard
#   normal, U chi^2_dof), whose weighted mean gives alpha_k = mu_k - theta.
# Returns `t`, the B studentized centres, and `effects`, the B x K pivotal
# effects in the data's units.
precision_bootstrap <- function(m, v, dof, B, seed) {
  K <- length(m)
  draws <- with_seed(seed, list(z = matrix(stats::rnorm(B * K), K, B),
                                u = matrix(stats::rchisq(B * K, rep(dof, B)), K, B)))
  # work with the means less the centre in units of the largest standard
  # error: nothing below depends on location and scale
  fit <- precision_inference(matrix(m), matrix(v), dof)
  s <- sqrt(max(v))
  m0 <- (m - fit$grand_mean) / s
  r0 <- v / s^2
  boot <- precision_inference(m0 + sqrt(r0) * draws$z, r0 * draws$u / dof, dof)
  pivot_var <- r0 * dof / draws$u
  pivot <- precision_inference(m0 - draws$z * sqrt(pivot_var), pivot_var, dof)
  list(t = boot$grand_mean / boot$grand_se, effects = t(pivot$effects) * s)
}


# Precision-centred intervals of a single response come from the bootstrap
# when a group has fewer observations than this, from the t distribution
# with Satterthwaite's df otherwise.
boot_below <- 30L

# The inference of every column from its summaries (in the units of its
# scale), and the summaries back in the data's units.
oneway_inference <- function(core, sizes, center, dims = NULL) {
  sc <- core$scale
  unit <- all(sc == 1)
  st <- .Call(C_oneway_stats_call, core$means, core$var_means, core$welch_var, sizes,
              if (center == "equal") 0L else 1L, if (unit) NULL else sc, dims,
              if (ncol(core$means) == 1L) 1L else threads_in_use())   # threads split the features
  K <- nrow(core$means)
  p <- ncol(core$means)
  per_group <- function(x, power = 1) if (unit) x else x * rep(sc^power, each = K)
  out <- list(effects = st[[1L]], se = st[[2L]], df = st[[3L]], grand_mean = st[[4L]],
              grand_se = st[[5L]], grand_df = st[[6L]])
  if (center == "precision") out$weights_var <- st[[7L]]
  # the fixed iteration counts and flags of fits that do not iterate
  fixed <- function(value) matrix(value, K, p, dimnames = dims)
  c(out, list(F = st[[8L]], df1 = rep(K - 1, p), df2 = st[[9L]], p.value = st[[10L]]),
    list(means = per_group(core$means), sigma2 = per_group(core$sigma2, 2),
         var_means = per_group(core$var_means, 2),
         welch_sigma2 = per_group(core$welch_sigma2, 2),
         welch_var = per_group(core$welch_var, 2), rss = per_group(core$rss, 2),
         iterations = core$iterations %||% fixed(0L), converged = core$converged %||% fixed(TRUE),
         status = core$status %||% fixed("ok"), flat = st[[11L]]))
}


# Estimates, standard errors, df, t statistics, p-values and intervals at
# `level` of the effects and the centre. A precision-centred fit of small
# groups takes its intervals and p-values from its bootstrap-t distribution
# (equal-tailed); every other fit from t on Satterthwaite's df.
estimate_table <- function(object, level = 0.95) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    stop_arg("confint", "level", sprintf("is %s", format(level)), "a number between 0 and 1 is expected")
  }
  est <- c(object$effects, `(grand mean)` = object$grand_mean)
  se <- c(object$se, object$grand_se)
  df <- c(object$df, object$grand_df)
  t <- est / se
  a <- (1 - level) / 2
  q <- stats::qt(1 - a, df)
  lower <- est - q * se
  upper <- est + q * se
  p <- 2 * stats::pt(-abs(t), df)
  if (!is.null(object$boot)) {
    K <- length(object$effects)
    tail_p <- function(below, above, B) pmin(1, 2 * (pmin(below, above) + 1) / (B + 1))
    # effects: quantiles of their pivotal distribution
    G <- object$boot$effects
    B <- nrow(G)
    qs <- apply(G, 2L, stats::quantile, probs = c(a, 1 - a), names = FALSE, type = 6)
    lower[1:K] <- qs[1L, ]
    upper[1:K] <- qs[2L, ]
    p[1:K] <- tail_p(colSums(G <= 0), colSums(G >= 0), B)
    # the centre: its bootstrap-t distribution
    T <- object$boot$t
    qt_ <- stats::quantile(T, c(a, 1 - a), names = FALSE, type = 6)
    lower[K + 1L] <- est[K + 1L] - qt_[2L] * se[K + 1L]
    upper[K + 1L] <- est[K + 1L] - qt_[1L] * se[K + 1L]
    p[K + 1L] <- tail_p(sum(T <= t[K + 1L]), sum(T >= t[K + 1L]), length(T))
  }
  cbind(estimate = est, se = se, df = df, t = t, p = p, lower = lower, upper = upper)
}

