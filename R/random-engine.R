# The estimation engine of the one-way random-effects model with a variance
# per group, for p features at once. Every feature (column) is fitted on its
# own; nothing couples the columns, so a one-column call gives the numbers of
# that column in a wider one.
#
# The data of a feature are sufficient summaries per group k = 1..K:
#   m_k  the group's location (its mean),
#   S_k  the sum of squares about it, on d_k = n_k - 1 degrees of freedom,
#   a_k  the sampling factor of the location: Var(m_k | u_k) = a_k sigma_k^2
#        (1 / n_k for a mean),
# or, for known variances, m_k with q_k = Var(m_k | u_k) given. With
# v_k = tau^2 + q_k and q_k = a_k sigma_k^2, m_k ~ N(mu, v_k) and
# S_k / sigma_k^2 ~ chi^2_(d_k), independently, so that up to a constant
#   l(mu, tau^2, sigma^2) = sum_k -1/2 [log v_k + (m_k - mu)^2 / v_k
#                                       + d_k log sigma_k^2 + S_k / sigma_k^2],
# and the REML criterion integrates mu out: l(mu_hat) - 1/2 log W, where
# W = sum_k 1 / v_k and mu_hat = sum_k m_k / v_k / W.
#
# Everything is computed in a scaled form: each column's locations less a
# reference, over a scale c, variances over c^2 (the largest within-group
# variance of a location is 1), so no statistic depends on the data's units.
#
# The criterion, profiled over mu, is maximised by Newton's method in
# theta = (log tau^2, log sigma_1^2, ..., log sigma_K^2). Its Hessian is an
# arrowhead (tau^2 couples with every group, the groups not with each other)
# plus a rank-two term from profiling mu and from log W, so a step costs
# O(K): the arrowhead by elimination, the rest by Woodbury's identity. Where
# the Hessian is not negative definite the step is the one of ML Fisher
# scoring (an arrowhead that is always positive definite). Every step is
# halved until the criterion does not fall. tau^2 = 0 is handled apart:
# the fit with tau^2 = 0 comes first, and the interior is searched only where
# the criterion rises from it (its derivative in tau^2 there is positive).

# Column sums of a K x p matrix without colSums()' checks (the engine calls
# it hundreds of times a fit).
cs <- function(x) .colSums(x, nrow(x), ncol(x))

# Column sums of a K x p matrix in doubles, the rows added in ascending
# order from +0 (colSums() adds in long double): the sums that the native
# kernels form again and must match to the bit.
cs_double <- function(x) {
  s <- numeric(ncol(x))
  for (k in seq_len(nrow(x))) s <- s + x[k, ]
  s
}

# Column maxima: of one column at once, of many columns by rows (few groups)
# or by columns (many groups).
cmax <- function(x) {
  if (ncol(x) == 1L) return(max(x))
  if (nrow(x) > 32L) return(apply(x, 2L, max))
  col_max(x)
}

# The row of each column's smallest value (the first of equals): by rows
# for few rows, else by max.col().
first_min_rows <- function(x) {
  if (nrow(x) > 32L) return(max.col(t(-x), ties.method = "first"))
  at <- rep(1L, ncol(x))
  least <- x[1L, ]
  for (k in seq_len(nrow(x))[-1L]) {
    lower <- x[k, ] < least
    at[lower] <- k
    least[lower] <- x[k, lower]
  }
  at
}

# Scaled summaries of p features. `m` is K x p; `S` (K x p) with `d` (K) the
# sums of squares and their degrees of freedom, or NULL with `q` (K x p) the
# known variances of the locations; `a` (K x p) the sampling factors.
# Returns the scaled data and, per column, `ref` and `scale` (c).
re_scale <- function(m, S = NULL, d = NULL, a = NULL, q = NULL) {
  K <- nrow(m)
  p <- ncol(m)
  if (is.null(S)) {
    qmax <- cmax(q)
    scale <- sqrt(qmax)
    qs <- q / rep(qmax, each = K)
  } else {
    # the within-group standard error of each location, sqrt(a_k S_k / d_k)
    se <- sqrt(a) * sqrt(S / d)
    scale <- cmax(se)
    qs <- NULL
  }
  # locations about that of the most precise group (the first of equals)
  prec <- if (is.null(S)) q else se
  top <- first_min_rows(prec) + K * (seq_len(p) - 1L)
  ref <- m[top]
  out <- list(m = (m - rep(ref, each = K)) / rep(scale, each = K), K = K, p = p,
              known = is.null(S), ref = ref, scale = scale)
  if (is.null(S)) {
    out$q <- qs
  } else {
    out$S <- (sqrt(S) / rep(scale, each = K))^2
    out$d <- d
    out$a <- a
  }
  out
}

# The criterion and what its derivatives need, at tau^2 = T (p) and group
# variances sig2 (K x p; ignored for known variances).
re_state <- function(s, T, sig2, reml) {
  K <- s$K
  q <- if (s$known) s$q else s$a * sig2
  v <- q + rep(T, each = K)
  w <- 1 / v
  W <- cs(w)
  mu <- cs(w * s$m) / W
  r <- s$m - rep(mu, each = K)
  e <- r^2
  val <- -0.5 * cs(log(v) + e * w)
  if (!s$known) val <- val - 0.5 * cs(s$d * log(sig2) + s$S / sig2)
  if (reml) val <- val - 0.5 * log(W)
  list(T = T, sig2 = sig2, q = q, v = v, w = w, W = W, mu = mu, r = r, e = e, val = val)
}

# Solve the arrowhead system [alpha b'; b diag(gamma)] x = (y_t, y_l) for
# every column: alpha, y_t are p-vectors, b, gamma, y_l K x p.
arrow_solve <- function(alpha, b, gamma, y_t, y_l) {
  bg <- b / gamma
  schur <- alpha - cs(b * bg)
  x_t <- (y_t - cs(bg * y_l)) / schur
  list(t = x_t, l = (y_l - b * rep(x_t, each = nrow(b))) / gamma, schur = schur)
}

# Gradient and Newton (or Fisher) step in theta at state st. `free_t`
# (p, logical) says whether tau^2 moves; the group variances move unless the
# variances are known.
re_step <- function(s, st, reml, free_t) {
  K <- s$K
  p <- s$p
  T <- st$T
  w <- st$w
  e <- st$e
  q <- st$q
  W <- st$W
  Tk <- rep(T, each = K)
  Wk <- rep(W, each = K)
  gv <- 0.5 * w * (e * w - 1)          # d f_k / d v_k
  hv <- w^2 * (0.5 - e * w)            # d^2 f_k / d v_k^2
  w2 <- w^2
  # gradient
  g_t <- T * cs(gv)
  if (reml) g_t <- g_t + 0.5 * T * cs(w2) / W
  # -H as arrowhead (alpha, beta, gamma) less c c' / W less 1/2 b b'
  alpha <- -(T^2 * cs(hv) + T * cs(gv))
  c_t <- -T * cs(st$r * w2)
  if (reml) {
    w3 <- cs(w2 * w)
    sw2 <- cs(w2)
    alpha <- alpha + 0.5 * (-T * sw2 + 2 * T^2 * w3) / W
    b_t <- -T * sw2 / W
  } else {
    b_t <- numeric(p)
  }
  if (s$known) {
    g_l <- matrix(0, K, p)
    beta <- matrix(0, K, p)
    gamma <- matrix(1, K, p)
    c_l <- matrix(0, K, p)
    b_l <- matrix(0, K, p)
  } else {
    Sr <- s$S / st$sig2
    g_l <- q * gv + 0.5 * (Sr - s$d)
    beta <- -hv * Tk * q
    gamma <- -(hv * q^2 + gv * q - 0.5 * Sr)
    c_l <- -st$r * w2 * q
    if (reml) {
      g_l <- g_l + 0.5 * q * w2 / Wk
      beta <- beta + Tk * q * w2 * w / Wk
      gamma <- gamma + 0.5 * (-q * w2 + 2 * q^2 * w2 * w) / Wk
      b_l <- -q * w2 / Wk
    } else {
      b_l <- matrix(0, K, p)
    }
    # a group whose own curvature is not negative (far from the maximum,
    # with many groups there is nearly always one) takes its Fisher
    # curvature, so that the others keep their Newton step
    fg <- 0.5 * q^2 * w2 + 0.5 * s$d
    flat <- !(gamma > 1e-3 * fg)
    if (any(flat)) gamma[flat] <- fg[flat]
  }
  fixed <- !free_t
  if (any(fixed)) {
    g_t[fixed] <- 0
    alpha[fixed] <- 1
    beta[, fixed] <- 0
    c_t[fixed] <- 0
    b_t[fixed] <- 0
  }
  # Newton: (A - U C U') x = g, U = [c, b], C = diag(1/W, 1/2)
  A <- function(y_t, y_l) arrow_solve(alpha, beta, gamma, y_t, y_l)
  xg <- A(g_t, g_l)
  xc <- A(c_t, c_l)
  # ML has no log W term: b = 0
  xb <- if (reml) A(b_t, b_l) else list(t = numeric(p), l = matrix(0, K, p))
  dot <- function(x, y_t, y_l) x$t * y_t + cs(x$l * y_l)
  z11 <- W - dot(xc, c_t, c_l)
  z12 <- -dot(xc, b_t, b_l)
  z22 <- 2 - dot(xb, b_t, b_l)
  det <- z11 * z22 - z12^2
  ug1 <- dot(xg, c_t, c_l)
  ug2 <- dot(xg, b_t, b_l)
  k1 <- (z22 * ug1 - z12 * ug2) / det
  k2 <- (z11 * ug2 - z12 * ug1) / det
  step_t <- xg$t + xc$t * k1 + xb$t * k2
  step_l <- xg$l + xc$l * rep(k1, each = K) + xb$l * rep(k2, each = K)
  newton_ok <- cs(!(gamma > 0)) == 0 & xg$schur > 0 & z11 > 0 & det > 0 &
    is.finite(step_t) & cs(!is.finite(step_l)) == 0
  if (!all(newton_ok)) {
    # ML Fisher scoring: the expected information, always positive definite
    bad <- !newton_ok
    fisher_alpha <- ifelse(fixed, 1, 0.5 * T^2 * cs(w2))
    if (s$known) {
      fisher_beta <- matrix(0, K, p)
      fisher_gamma <- matrix(1, K, p)
    } else {
      fisher_beta <- 0.5 * Tk * q * w2
      fisher_beta[, fixed] <- 0
      fisher_gamma <- 0.5 * q^2 * w2 + 0.5 * s$d
    }
    fs <- arrow_solve(fisher_alpha, fisher_beta, fisher_gamma, g_t, g_l)
    step_t[bad] <- fs$t[bad]
    step_l[, bad] <- fs$l[, bad]
  }
  if (s$known) step_l[] <- 0
  step_t[fixed] <- 0
  decrement <- g_t * step_t + cs(g_l * step_l)
  list(t = step_t, l = step_l, g_t = g_t, g_l = g_l, decrement = decrement, newton = newton_ok)
}

# Maximise the criterion from (T, sig2) over the free parameters; `free_t`
# as in re_step(). Returns the final state with `iterations`, `converged`
# and `decrement` per column. The columns still moving are kept in a working
# set, compacted when half of it has stopped, so that the cost follows the
# columns that need it.
re_maximise <- function(s, T, sig2, reml, free_t, tol = 1e-10, maxit = 200L) {
  p <- s$p
  K <- s$K
  st <- re_state(s, T, sig2, reml)
  converged <- rep(FALSE, p)
  iterations <- integer(p)
  decrement <- rep(NA_real_, p)
  if (s$known && !any(free_t)) {
    st$iterations <- iterations
    st$converged <- rep(TRUE, p)
    st$decrement <- numeric(p)
    return(st)
  }
  work <- seq_len(p)
  ws <- s
  wst <- st
  active <- rep(TRUE, p)
  for (it in seq_len(maxit)) {
    if (!any(active)) break
    wf <- free_t[work]
    step <- re_step(ws, wst, reml, wf)
    decrement[work] <- step$decrement
    done <- step$decrement < tol & step$newton
    # at most a change of e^3 in any variance per step
    big <- pmax(abs(step$t), cmax(abs(step$l)))
    lambda <- 3 / pmax(big, 3)
    lambda[!active] <- 0
    lt <- log(wst$T)
    ll <- log(wst$sig2)
    trial_at <- function(cols, lam) {
      tt <- wst$T[cols]
      free <- wf[cols]
      tt[free] <- exp(lt[cols][free] + lam[free] * step$t[cols][free])
      sg <- if (ws$known) wst$sig2[, cols, drop = FALSE]
            else exp(ll[, cols, drop = FALSE] + step$l[, cols, drop = FALSE] * rep(lam, each = K))
      re_state(if (length(cols) == ws$p) ws else re_sub(ws, cols), tt, sg, reml)
    }
    accept <- function(trial, cols) {
      is.finite(trial$val) & trial$val >= wst$val[cols] - 1e-13 * abs(wst$val[cols])
    }
    all_cols <- seq_len(ws$p)
    trial <- trial_at(all_cols, lambda)
    ok <- accept(trial, all_cols) | !active
    new <- trial
    todo <- which(!ok)
    for (h in 1:60) {
      if (!length(todo)) break
      lambda[todo] <- lambda[todo] / 2
      tr <- trial_at(todo, lambda[todo])
      good <- accept(tr, todo)
      if (any(good)) new <- re_put_state(new, re_sub_state(tr, which(good), K), todo[good], K)
      todo <- todo[!good]
    }
    # a column whose step could not raise the criterion stops where it was
    if (length(todo)) new <- re_put_state(new, re_sub_state(wst, todo, K), todo, K)
    stuck <- rep(FALSE, ws$p)
    stuck[todo] <- TRUE
    wst <- new
    iterations[work[active]] <- it
    converged[work[done & active]] <- TRUE
    active <- active & !done & !stuck
    if (sum(active) <= length(work) / 2 || !any(active)) {
      st <- re_put_state(st, wst, work, K)
      keep <- which(active)
      work <- work[keep]
      if (length(keep)) {
        ws <- re_sub(ws, keep)
        wst <- re_sub_state(wst, keep, K)
        active <- rep(TRUE, length(keep))
      }
    }
  }
  if (length(work)) st <- re_put_state(st, wst, work, K)
  st$iterations <- iterations
  st$converged <- converged
  st$decrement <- decrement
  st
}

# The scaled data of some columns.
re_sub <- function(s, cols) {
  out <- s
  out$p <- length(cols)
  out$m <- s$m[, cols, drop = FALSE]
  if (s$known) {
    out$q <- s$q[, cols, drop = FALSE]
  } else {
    out$S <- s$S[, cols, drop = FALSE]
    out$a <- s$a[, cols, drop = FALSE]
  }
  out$ref <- s$ref[cols]
  out$scale <- s$scale[cols]
  out
}

re_sub_state <- function(st, cols, K) {
  out <- st
  for (nm in names(st)) {
    x <- st[[nm]]
    if (is.matrix(x)) out[[nm]] <- x[, cols, drop = FALSE]
    else if (length(x) > 1L || nm %in% c("T", "W", "mu", "val")) out[[nm]] <- x[cols]
  }
  out
}

re_put_state <- function(st, part, cols, K) {
  for (nm in c("T", "sig2", "q", "v", "w", "W", "mu", "r", "e", "val")) {
    if (is.matrix(st[[nm]])) st[[nm]][, cols] <- part[[nm]]
    else st[[nm]][cols] <- part[[nm]]
  }
  st
}

# The ML or REML fit of every column. The criterion need not be concave: a
# maximum at tau^2 = 0 (where its derivative in tau^2 is not positive) may
# sit beside a higher one inside, and the interior may hold more than one,
# so the interior is searched from two starts: one Fisher step in tau^2 from
# the boundary fit, with its group variances (where that step is positive),
# and the DerSimonian-Laird value with the within-group variances (at least
# 1% of their mean); the highest maximum is kept.
# Returns the state at the estimate with `boundary` (tau^2 = 0 is the
# estimate), `score0` (the derivative in tau^2 at tau^2 = 0), `converged`,
# `iterations` and `val0` (the maximum with tau^2 = 0), and `null`, the
# state of that fit.
re_fit_likelihood <- function(s, reml, tol = 1e-10, maxit = 200L) {
  K <- s$K
  p <- s$p
  sig2 <- if (s$known) matrix(1, K, p) else s$S / s$d
  null <- re_maximise(s, numeric(p), sig2, reml, rep(FALSE, p), tol, maxit)
  score0 <- re_score_tau2(null, reml)
  fit <- null
  fit$boundary <- rep(TRUE, p)
  fit$converged <- null$converged & score0 <= 0
  qw <- if (s$known) s$q else s$a * sig2
  T_score <- score0 / (0.5 * cs(null$w^2))
  T_dl <- pmax(re_moment(s$m, qw, "DL"), 0.01 * colMeans(qw))
  # from the boundary fit, and from the within-group variances
  starts <- list(list(T = T_score, sig2 = null$sig2), list(T = T_dl, sig2 = sig2))
  for (start in starts) {
    T0 <- start$T
    up <- which(T0 > 0 & is.finite(T0))
    if (!length(up)) next
    sub <- re_sub(s, up)
    inner <- re_maximise(sub, T0[up], start$sig2[, up, drop = FALSE], reml, rep(TRUE, length(up)), tol, maxit)
    # an interior maximum that fell to a negligible tau^2 is the boundary
    better <- inner$T > 1e-14 & inner$val > fit$val[up]
    if (any(better)) {
      cols <- up[better]
      fit <- re_put_state(fit, re_sub_state(inner, which(better), K), cols, K)
      fit$boundary[cols] <- FALSE
      fit$converged[cols] <- inner$converged[better]
      fit$iterations[cols] <- null$iterations[cols] + inner$iterations[better]
    }
    # a boundary kept although the criterion rises there is converged only
    # if the rise is below what the search can resolve
    flat <- up[!better & fit$boundary[up] & score0[up] > 0]
    if (length(flat)) fit$converged[flat] <- null$converged[flat] & inner$T[match(flat, up)] <= 1e-14
  }
  fit$score0 <- score0
  fit$val0 <- null$val
  fit$null <- null
  fit
}

# The derivative of the criterion in tau^2 (natural scale) at a state.
re_score_tau2 <- function(st, reml) {
  u <- cs(0.5 * st$w * (st$e * st$w - 1))
  if (reml) u <- u + 0.5 * cs(st$w^2) / st$W
  u
}

# The generalized Q statistic sum_k (m_k - mu_T)^2 / (T + q_k) of columns
# `cols` at tau^2 = T, with q the within variances of the locations.
q_general <- function(m, q, T) {
  w <- 1 / (q + rep(T, each = nrow(q)))
  W <- cs(w)
  mu <- cs(w * m) / W
  cs(w * (m - rep(mu, each = nrow(m)))^2)
}

# A root of f(x) = target for each column, f decreasing, with f(lo) >= target
# >= f(hi) (vectors). `f(x, cols)` evaluates the columns `cols` at x. The
# Illinois variant of regula falsi, with bisection when it stalls.
root_decreasing <- function(f, target, lo, hi, flo, fhi, tol = 1e-12, maxit = 200L) {
  n <- length(lo)
  x <- rep(NA_real_, n)
  done <- !is.na(lo) & flo <= target
  x[done] <- lo[done]
  at_hi <- !done & !is.na(hi) & fhi >= target
  x[at_hi] <- hi[at_hi]
  act <- which(!done & !at_hi & !is.na(lo))
  a <- lo[act]; b <- hi[act]
  fa <- flo[act] - target[act]; fb <- fhi[act] - target[act]
  side <- integer(length(act))
  converged <- rep(TRUE, n)
  for (it in seq_len(maxit)) {
    if (!length(act)) break
    c_ <- (a * fb - b * fa) / (fb - fa)
    bad <- !is.finite(c_) | c_ <= pmin(a, b) | c_ >= pmax(a, b) | (it %% 8L == 0L)
    c_[bad] <- (a[bad] + b[bad]) / 2
    fc <- f(c_, act) - target[act]
    left <- fc > 0                # the root is to the right of c
    # Illinois: halve the retained end's value when the same end is kept twice
    again_b <- left & side == 1L
    again_a <- !left & side == -1L
    fb[again_b] <- fb[again_b] / 2
    fa[again_a] <- fa[again_a] / 2
    a[left] <- c_[left]
    fa[left] <- fc[left]
    b[!left] <- c_[!left]
    fb[!left] <- fc[!left]
    side <- 2L * left - 1L
    fin <- abs(b - a) <= tol * pmax(abs(a), abs(b)) | fc == 0
    if (any(fin)) {
      x[act[fin]] <- ifelse(fc[fin] == 0, c_[fin], (a[fin] + b[fin]) / 2)
      keep <- !fin
      act <- act[keep]; a <- a[keep]; b <- b[keep]; fa <- fa[keep]; fb <- fb[keep]; side <- side[keep]
    }
  }
  if (length(act)) {
    x[act] <- (a + b) / 2
    converged[act] <- FALSE
  }
  attr(x, "converged") <- converged
  x
}

# tau^2 by the moment estimators, from locations with within variances q.
re_moment <- function(m, q, method, tol = 1e-12, maxit = 200L) {
  K <- nrow(m)
  w0 <- 1 / q
  W0 <- cs(w0)
  Q <- q_general(m, q, numeric(ncol(m)))
  if (method == "DL") {
    T <- pmax(0, (Q - (K - 1)) / (W0 - cs(w0^2) / W0))
    attr(T, "converged") <- rep(TRUE, length(T))
    return(T)
  }
  # Paule-Mandel: the generalized Q equals its expectation K - 1
  target <- rep(K - 1, ncol(m))
  spread <- cs((m - rep(colMeans(m), each = K))^2)
  hi <- pmax(spread / (K - 1), .Machine$double.xmin)
  f <- function(x, cols) q_general(m[, cols, drop = FALSE], q[, cols, drop = FALSE], x)
  root_decreasing(f, target, numeric(ncol(m)), hi, Q, f(hi, seq_len(ncol(m))), tol, maxit)
}

# Inference of every column in scaled units, given the scaled data `s`, the
# estimate of tau^2 `T` and of the group variances `sig2` (K x p, the
# within-group estimates for the moment methods), and `lik`, the ML or
# REML fit (the criterion of the likelihood-ratio test). Returns per-column
# vectors and K x p matrices.
re_inference <- function(s, T, sig2, lik, reml, level, profile = TRUE, tol = 1e-10, maxit = 200L,
                         tau2_q = NULL) {
  K <- s$K
  p <- s$p
  st <- re_state(s, T, sig2, reml)
  q <- st$q
  v <- st$v
  w <- st$w
  W <- st$W
  mu <- st$mu
  r <- st$r
  # Knapp-Hartung: the weighted residual variance about mu on K - 1 df
  q_kh <- cs(w * r^2) / (K - 1)
  se_model <- sqrt(1 / W)
  se_kh <- sqrt(q_kh / W)
  # the within variances of the locations that Cochran's Q and I^2 use
  qw <- if (s$known) s$q else s$a * s$S / s$d
  w0 <- 1 / qw
  W0 <- cs(w0)
  Q <- q_general(s$m, qw, numeric(p))
  typical <- (K - 1) * W0 / (W0^2 - cs(w0^2))
  I2 <- T / (T + typical)
  H2 <- (T + typical) / typical
  # likelihood-ratio test of tau^2 = 0 on the boundary: 1/2 chi^2_0 + 1/2 chi^2_1
  lr <- pmax(0, 2 * (lik$val - lik$val0))
  lr[lik$boundary] <- 0
  p_lr <- ifelse(lr > 0, 0.5 * stats::pchisq(lr, 1, lower.tail = FALSE), 1)
  # Q-profile interval for tau^2 (given by the native fit, or found here)
  if (is.null(tau2_q)) {
    a <- (1 - level) / 2
    f <- function(x, cols) q_general(s$m[, cols, drop = FALSE], qw[, cols, drop = FALSE], x)
    upper_q <- stats::qchisq(1 - a, K - 1)
    lower_q <- stats::qchisq(a, K - 1)
    spread <- cs((s$m - rep(colMeans(s$m), each = K))^2)
    hi <- pmax(spread / lower_q, 1e-300) * 2
    fhi <- f(hi, seq_len(p))
    tau2_q <- cbind(root_decreasing(f, rep(upper_q, p), numeric(p), hi, Q, fhi, tol * 1e-2, maxit),
                    root_decreasing(f, rep(lower_q, p), numeric(p), hi, Q, fhi, tol * 1e-2, maxit))
  }
  out <- list(mu = mu, se_model = se_model, se_kh = se_kh, q_kh = q_kh, W = W, w = w, v = v,
              q = q, r = r, T = T, sig2 = sig2, Q = Q, Q_df = rep(K - 1, p),
              Q_p = stats::pchisq(Q, K - 1, lower.tail = FALSE), typical = typical,
              I2 = I2, H2 = H2, lr = lr, lr_p = p_lr,
              tau2_q = unname(tau2_q))
  if (profile) out$tau2_profile <- re_profile_interval(s, lik, reml, level, tol, maxit)
  out
}

# Profile-likelihood interval for tau^2: where twice the fall of the
# criterion, maximised over mu and the group variances at each tau^2,
# reaches the chi^2_1 quantile. The lower end is 0 where the criterion at
# tau^2 = 0 is within that reach.
re_profile_interval <- function(s, lik, reml, level, tol = 1e-10, maxit = 200L) {
  K <- s$K
  p <- s$p
  crit <- stats::qchisq(level, 1)
  top <- lik$val
  drop_at <- function(x, cols) {
    sub <- re_sub(s, cols)
    sg <- lik$sig2[, cols, drop = FALSE]
    fit <- re_maximise(sub, x, sg, reml, rep(FALSE, length(cols)), tol, maxit)
    2 * (top[cols] - fit$val)
  }
  # the fall is increasing above the estimate and decreasing below it
  fall0 <- 2 * (top - lik$val0)
  est <- lik$T
  lower <- rep(0, p)
  reach <- fall0 > crit & !lik$boundary
  if (any(reach)) {
    cols <- which(reach)
    r <- root_decreasing(function(x, cc) drop_at(x, cols[cc]), rep(crit, length(cols)),
                         numeric(length(cols)), est[cols], fall0[cols], numeric(length(cols)), tol * 1e-2, maxit)
    lower[cols] <- r
  }
  # upper end: grow the bracket until the fall passes the quantile
  base <- pmax(est, 0.01 * cmax(if (s$known) s$q else s$a * lik$sig2))
  hi <- est + base
  fhi <- drop_at(hi, seq_len(p))
  for (i in 1:60) {
    short <- fhi < crit
    if (!any(short)) break
    hi[short] <- est[short] + (hi[short] - est[short]) * 4
    fhi[short] <- drop_at(hi[short], which(short))
  }
  # increasing in x on [est, hi]: negate for the decreasing solver
  upper <- root_decreasing(function(x, cc) -drop_at(x, cc), rep(-crit, p), est, hi,
                           rep(0, p), -fhi, tol * 1e-2, maxit)
  cbind(lower, upper)
}

# Inverse expected information of (tau^2, sigma_1^2, ..., sigma_K^2) in the
# scaled units, ML or REML: the variance of tau^2 and of every sigma_k^2
# (the diagonal), by elimination of the arrowhead-plus-rank-one matrix.
re_information_diag <- function(s, T, sig2, reml) {
  K <- s$K
  q <- if (s$known) s$q else s$a * sig2
  w <- 1 / (q + rep(T, each = K))
  W <- cs(w)
  Wk <- rep(W, each = K)
  w2 <- w^2
  own <- if (reml) w2 - 2 * w2 * w / Wk else w2
  rho <- if (reml) 0.5 else 0
  u_t <- cs(w2) / W
  alpha <- 0.5 * cs(own) + rho * u_t^2
  if (s$known) return(list(tau2 = 1 / alpha, sigma2 = NULL))
  a <- s$a
  u <- a * w2 / Wk
  beta <- 0.5 * a * own + rho * rep(u_t, each = K) * u
  gamma <- 0.5 * a^2 * own + 0.5 * s$d / sig2^2
  # L = diag(gamma) + rho u u'
  ug <- u / gamma
  den <- 1 + rho * cs(u * ug)
  L_inv <- function(y) y / gamma - ug * rep(rho * cs(ug * y) / den, each = K)
  Lb <- L_inv(beta)
  schur <- alpha - cs(beta * Lb)
  diag_L <- 1 / gamma - rho * ug^2 / rep(den, each = K)
  list(tau2 = 1 / schur, sigma2 = diag_L + Lb^2 / rep(schur, each = K))
}

# The native fit of every column (src/random-kernels.cpp, the algorithm of
# re_fit_likelihood() and re_moment() above, feature by feature on
# threads): the ML or REML fit as re_fit_likelihood() returns it, the
# moment estimate of tau^2 for "PM" and "DL", and the Q-profile interval
# of tau^2 at the chi^2_(K-1) quantiles `quantiles` (upper, lower) and
# the median-unbiased estimate (at the third, the median).
re_native <- function(s, method, quantiles, tol, maxit) {
  code <- match(method, c("REML", "ML", "PM", "DL")) - 1L
  out <- .Call("random_fits_call", s$m, s$S, s$d, s$a, s$q, code, as.double(tol), as.integer(maxit),
               as.double(quantiles), threads_in_use(), PACKAGE = "vekra")
  v <- out[[1L]]  # one vector of p per value
  lik <- list(T = v[[1L]], sig2 = out[[2L]], val = v[[2L]], val0 = v[[3L]], score0 = v[[4L]],
              boundary = v[[5L]] == 1, converged = v[[6L]] == 1, iterations = as.integer(v[[7L]]))
  list(lik = lik, moment = v[[8L]], moment_converged = v[[9L]] == 1, tau2_q = cbind(v[[10L]], v[[11L]]),
       tau2_median = v[[12L]])
}

# The within variances of the locations, a_k s_k^2, with the spread of
# the log s_k^2 shrunk by the part of it that their sampling noise explains
# (trigamma(d_k / 2) each, after the bias digamma(d_k / 2) - log(d_k / 2)
# is taken off), so that groups of equal variances are not taken for
# unequal ones; known variances as they are.
re_moderated <- function(s) {
  if (s$known) return(s$q)
  K <- s$K
  d <- s$d
  lv <- log(s$S / d) - (digamma(d / 2) - log(d / 2))
  centre <- rep(cs_double(lv) / K, each = K)
  spread <- cs_double((lv - centre)^2) / (K - 1)
  keep <- pmax(0, 1 - mean(trigamma(d / 2)) / spread)
  keep[!is.finite(keep)] <- 0
  s$a * exp(centre + rep(keep, each = K) * (lv - centre))
}

# The critical value of the t statistic of the mean of K group means at
# `level` when the means are normal with the variances v (K x p) and
# independent: the order statistic of the statistic over 1000 draws from
# seed 1 (shared by every column; the caller's random number stream is left
# as it was), src/random-kernels.cpp. Student's t quantile where v is not
# usable.
mean_critical <- function(v, level, B = 1000L) {
  K <- nrow(v)
  crit <- .Call("mean_critical_call", v, critical_draws(K, B), as.integer(ceiling(level * B)), threads_in_use(),
                PACKAGE = "vekra")
  bad <- !is.finite(crit)
  crit[bad] <- stats::qt(1 - (1 - level) / 2, K - 1)
  crit
}

# mean_critical(re_moderated(s) + rep(between, each = s$K), level), with
# the moderated variances formed feature by feature in the native call.
moderated_critical <- function(s, between, level, B = 1000L) {
  K <- s$K
  z <- critical_draws(K, B)
  rank <- as.integer(ceiling(level * B))
  crit <- if (s$known) {
    .Call("moderated_critical_call", NULL, NULL, NULL, s$q, NULL, NULL, between, z, rank, threads_in_use(),
          PACKAGE = "vekra")
  } else {
    d <- s$d
    .Call("moderated_critical_call", s$S, d, s$a, NULL, digamma(d / 2) - log(d / 2), mean(trigamma(d / 2)),
          between, z, rank, threads_in_use(), PACKAGE = "vekra")
  }
  bad <- !is.finite(crit)
  crit[bad] <- stats::qt(1 - (1 - level) / 2, K - 1)
  crit
}

# The B x K standard normal draws of the critical value, from seed 1, in
# decreasing order of the statistic at equal variances: the order does not
# change the order statistic, but with the largest first the kernel's
# selection of the largest draws rarely takes a new one.
critical_draws <- function(K, B) {
  z <- with_seed(1L, matrix(stats::rnorm(K * B), B, K))
  rs <- rowSums(z)
  z[order(-rs^2 / rowSums((z - rs / K)^2)), , drop = FALSE]
}

# The native inference of every column (src/random-kernels.cpp, the
# arithmetic of re_inference() and re_information_diag() above, without
# the tests and intervals): per-column vectors mu, W, q_kh, Q, typical,
# var_tau2, mean_of_means, var_of_means, Welch's test of equal means
# (welch_F, welch_df2: welch_columns()' over the within variances of the
# locations; NaN for known variances) and sum_log_a (sum_k log a_k), and
# K x p matrices weights
# (w_k / W), q (the variances of the locations) and var_sigma2 (NULL for
# known variances). With `units` (the scale of every column), K x p
# var_locations, se_sigma2, sigma2 and within_sigma2 in the data's units
# in place of q and var_sigma2, as re_results() reports them (`moment`:
# se_sigma2 that of moment estimates, sig2 sqrt(2 / d)). The K x p results
# carry `dimnames` (then named without a copy).
re_inference_native <- function(s, T, sig2, reml, units = NULL, moment = FALSE, dimnames = NULL) {
  out <- .Call("random_inference_call", s$m, s$S, s$d, s$a, s$q, as.double(T),
               if (s$known) NULL else sig2, as.integer(reml), units, as.integer(moment), dimnames,
               threads_in_use(), PACKAGE = "vekra")
  v <- out[[1L]]  # one vector of p per value
  res <- list(mu = v[[1L]], W = v[[2L]], q_kh = v[[3L]], Q = v[[4L]], typical = v[[5L]], var_tau2 = v[[6L]],
              mean_of_means = v[[7L]], var_of_means = v[[8L]], welch_F = v[[9L]], welch_df2 = v[[10L]],
              sum_log_a = v[[11L]], weights = out[[2L]])
  if (is.null(units)) return(c(res, list(q = out[[3L]], var_sigma2 = out[[4L]])))
  c(res, list(var_locations = out[[3L]], se_sigma2 = out[[4L]], sigma2 = out[[5L]], within_sigma2 = out[[6L]]))
}

# The Q-profile interval of tau^2 of every column, found in R (the native
# fit gives it when tau^2 is estimated).
re_tau2_q <- function(s, level, tol, maxit) {
  K <- s$K
  p <- s$p
  qw <- if (s$known) s$q else s$a * s$S / s$d
  a <- (1 - level) / 2
  f <- function(x, cols) q_general(s$m[, cols, drop = FALSE], qw[, cols, drop = FALSE], x)
  upper_q <- stats::qchisq(1 - a, K - 1)
  lower_q <- stats::qchisq(a, K - 1)
  spread <- cs((s$m - rep(colMeans(s$m), each = K))^2)
  hi <- pmax(spread / lower_q, 1e-300) * 2
  Q <- f(numeric(p), seq_len(p))
  fhi <- f(hi, seq_len(p))
  unname(cbind(root_decreasing(f, rep(upper_q, p), numeric(p), hi, Q, fhi, tol * 1e-2, maxit),
               root_decreasing(f, rep(lower_q, p), numeric(p), hi, Q, fhi, tol * 1e-2, maxit)))
}

# An interval about `centre` of half-width `half`, as two columns. (Not a
# closure of re_results(): a function made there would keep its frame, and
# with it a second reference to every result, so that naming a result
# would copy it.)
re_band <- function(centre, half) cbind(centre - half, centre + half)

# Everything a fit reports for every column, in the data's units. `s` from
# re_scale(); `method` one of "REML", "ML", "PM", "DL"; `tau2` NULL or a
# fixed value of tau^2 in the data's units; `profile` whether to compute the
# profile-likelihood interval of tau^2; `dimnames` those of the per-group
# K x p results. The inference is re_inference()'s, computed natively.
re_results <- function(s, method, level, tau2 = NULL, profile = TRUE, tol = 1e-10, maxit = 200L,
                       dimnames = NULL) {
  K <- s$K
  p <- s$p
  reml <- method != "ML"
  c1 <- s$scale
  c2 <- c1^2
  a <- (1 - level) / 2
  native <- if (is.null(tau2)) {
    re_native(s, method, c(stats::qchisq(1 - a, K - 1), stats::qchisq(a, K - 1), stats::qchisq(0.5, K - 1)), tol, maxit)
  }
  lik <- if (is.null(tau2)) {
    native$lik
  } else {
    # tau^2 held at a given value: the group variances and mu only; at a
    # scale whose square underflows (or overflows), divided by it twice
    T <- ifelse(c2 > 0 & is.finite(c2), tau2 / c2, tau2 / c1 / c1)
    if (any(!is.finite(T))) {
      stop(sprintf("fit_random_groups(): 'tau2' is %s, beyond the range of doubles against the data (over %s times the largest within variance of a group mean); a smaller tau2 is expected",
                   format(tau2), format(.Machine$double.xmax, digits = 3)), call. = FALSE)
    }
    sig2 <- if (s$known) matrix(1, K, p) else s$S / s$d
    null <- re_maximise(s, numeric(p), sig2, reml, rep(FALSE, p), tol, maxit)
    fit <- if (all(T == 0)) null else re_maximise(s, T, sig2, reml, rep(FALSE, p), tol, maxit)
    fit$boundary <- T == 0
    fit$score0 <- re_score_tau2(null, reml)
    fit$val0 <- null$val
    fit
  }
  likelihood <- method %in% c("REML", "ML")
  if (likelihood || !is.null(tau2)) {
    T <- lik$T
    sig2 <- lik$sig2
    converged <- lik$converged
  } else {
    sig2 <- if (s$known) matrix(1, K, p) else s$S / s$d
    T <- native$moment
    converged <- native$moment_converged
  }
  inf <- re_inference_native(s, T, sig2, reml, units = c1, moment = !likelihood, dimnames = dimnames)
  W <- inf$W
  se_kh <- sqrt(inf$q_kh / W)
  se_model <- sqrt(1 / W)
  # likelihood-ratio test of tau^2 = 0 on the boundary: 1/2 chi^2_0 + 1/2 chi^2_1
  lr <- pmax(0, 2 * (lik$val - lik$val0))
  lr[lik$boundary] <- 0
  lr_p <- rep(1, p)
  pos <- lr > 0 & !is.na(lr)
  lr_p[pos] <- stats::pnorm(-sqrt(lr[pos]))  # 1/2 P(chi^2_1 > lr)
  lr_p[is.na(lr)] <- NA
  tau2_q <- if (is.null(native)) re_tau2_q(s, level, tol, maxit) else native$tau2_q
  tq <- stats::qt(1 - a, K - 1)
  # the mean of the group means with its t statistic's critical value for
  # the groups' variances as estimated (Student's t on K - 1 df, exact when
  # they are equal, is conservative when they differ)
  mm <- inf$mean_of_means
  s2m <- inf$var_of_means
  se_mm <- sqrt(s2m / K)
  between <- if (is.null(native)) lik$T else pmax(lik$T, native$tau2_median)
  crit_mm <- moderated_critical(s, between, level)
  pi_half <- tq * sqrt(s2m * (1 + 1 / K))
  kh_pi_half <- tq * sqrt(se_kh^2 + T)
  se_tau2 <- if (is.null(tau2)) sqrt(inf$var_tau2) * c2 else rep(0, p)
  mu <- s$ref + c1 * inf$mu
  mean_of_means <- s$ref + c1 * mm
  # criterion in the data's units, with the constants of the normal density
  const <- re_constant(s, reml, inf$sum_log_a)
  units <- const$units * log(c1)
  out <- list(
    mu = mu, se_mu = c1 * se_kh, se_model = c1 * se_model,
    tau2 = c2 * T, se_tau2 = se_tau2,
    sigma2 = inf$sigma2, se_sigma2 = inf$se_sigma2,
    within_sigma2 = inf$within_sigma2,
    mean_of_means = mean_of_means, se_mean_of_means = c1 * se_mm,
    ci_means = re_band(mean_of_means, c1 * crit_mm * se_mm),
    ci_knha = re_band(mu, c1 * tq * se_kh),
    ci_wald = re_band(mu, c1 * stats::qnorm(1 - a) * se_model),
    pi_means = re_band(mean_of_means, c1 * pi_half),
    pi_knha = re_band(mu, c1 * kh_pi_half),
    tau2_q = tau2_q * c2,
    tau2_profile = if (profile && !s$known && likelihood && is.null(tau2)) {
      re_profile_interval(s, lik, reml, level, tol, maxit) * c2
    },
    Q = inf$Q, Q_df = rep(K - 1, p), Q_p = stats::pchisq(inf$Q, K - 1, lower.tail = FALSE),
    I2 = T / (T + inf$typical), H2 = (T + inf$typical) / inf$typical,
    lr = lr, lr_p = lr_p,
    weights = inf$weights,
    var_locations = inf$var_locations,
    logLik = lik$val - units + const$value,
    logLik0 = lik$val0 - units + const$value,
    converged = converged, iterations = lik$iterations, boundary = T == 0,
    score0 = lik$score0,
    welch_F = if (!s$known) inf$welch_F, welch_df2 = if (!s$known) inf$welch_df2
  )
  out
}

# The constant of the criterion: the log-density terms that do not depend
# on the parameters (`value`), and the power of the scale it carries
# (`units`: the criterion in the data's units is the scaled one less
# units * log(scale)).
re_constant <- function(s, reml, sum_log_a = NULL) {
  K <- s$K
  if (s$known) {
    n_obs <- K
    # with metafor's convention for REML, + 1/2 log |X'X| = 1/2 log K
    value <- rep(-0.5 * (K - reml) * log(2 * pi) + if (reml) 0.5 * log(K) else 0, s$p)
  } else {
    # raw data: N observations, the group means each carrying -1/2 log n_k
    # (a_k = 1/n_k), the within-group part -(n_k - 1)/2 log 2 pi
    N <- sum(s$d + 1)
    n_obs <- N
    value <- -0.5 * (N - reml) * log(2 * pi) + 0.5 * (sum_log_a %||% cs(log(s$a)))
  }
  list(units = n_obs - reml, value = value)
}
