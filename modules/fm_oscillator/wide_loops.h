// The operator loops on one wide instruction set, included once per set by
// algorithms.cpp inside a namespace that defines:
//   V               the vector operations (N samples of doubles per vector)
//   KV_LOOP_ENTRY   the attributes of an entry point (target, stack realignment)
// Each loop does per sample exactly the scalar loop's operations in the same
// order (the samples of a vector side by side, no fused multiply-add), so its
// bits are the scalar loop's. A phase that runs as a serial sum stays a serial
// sum of scalars; it is computed ahead for a stretch of samples, and the
// table reads of the stretch then run N at a time.
//
// No include guard: meant to be included more than once.

// Unmodulated block-kind operator: fixed-point phase `p` advanced by `step`
// per sample; returns the phase after the last sample.
template <Comb C>
KV_LOOP_ENTRY uint32_t FixedLoop(const float* t, uint32_t p, uint32_t step, const float* level, float* dst,
                                 const float* tbuf, int n) {
    constexpr int N = V::N;
    int i = 0;
    if (n >= N) {
        typename V::P pv = V::Phases(p, step);
        const typename V::P stepN = V::Splat(static_cast<uint32_t>(step * N));
        for (; i + N <= n; i += N) {
            const typename V::D x = V::Mul(V::FixedLookup(t, pv), V::Load(level + i));
            typename V::D d = V::Zero(), tt = V::Zero();
            if constexpr (UsesDst<C>()) d = V::Load(dst + i);
            if constexpr (UsesT<C>()) tt = V::Load(tbuf + i);
            V::Store(dst + i, CombineW<V, C>(x, d, tt));
            pv = V::AddPhase(pv, stepN);
        }
        p += static_cast<uint32_t>(i) * step;
    }
    for (; i < n; ++i) {
        const uint32_t j = p >> 23;
        const double f = static_cast<double>(p & 0x7FFFFFu) * kTwoMinus23;
        const double a = t[j];
        const double x = (a + (static_cast<double>(t[j + 1]) - a) * f) * level[i];
        dst[i] = static_cast<float>(Combine<C>(x, dst[i], tbuf[i]));
        p += step;
    }
    return p;
}

// Samples of a stretch whose phases are computed ahead.
constexpr int kStretch = 64;

// Phase-modulated block-kind operator: phase `phi` (cycles) advanced by
// `inc` per sample, read at (phi + mod) * 512; returns phi after the last
// sample (not reduced).
template <Comb C>
KV_LOOP_ENTRY double ModulatedLoop(const float* t, double phi, double inc, const float* level, const float* mod,
                                   float* dst, const float* tbuf, int n) {
    constexpr int N = V::N;
    alignas(64) double ph[kStretch];
    const typename V::D steps = V::Set(512.0);
    for (int s = 0; s < n; s += kStretch) {
        const int m = n - s < kStretch ? n - s : kStretch;
        for (int k = 0; k < m; ++k) {
            ph[k] = phi;
            phi += inc;
        }
        int k = 0;
        for (; k + N <= m; k += N) {
            const int i = s + k;
            const typename V::D pos = V::Mul(V::Add(V::LoadD(ph + k), V::Load(mod + i)), steps);
            const typename V::D x = V::Mul(V::Lookup(t, pos), V::Load(level + i));
            typename V::D d = V::Zero(), tt = V::Zero();
            if constexpr (UsesDst<C>()) d = V::Load(dst + i);
            if constexpr (UsesT<C>()) tt = V::Load(tbuf + i);
            V::Store(dst + i, CombineW<V, C>(x, d, tt));
        }
        for (; k < m; ++k) {
            const int i = s + k;
            const double x = Lookup(t, (ph[k] + mod[i]) * 512.0) * level[i];
            dst[i] = static_cast<float>(Combine<C>(x, dst[i], tbuf[i]));
        }
    }
    return phi;
}

// Realtime-kind operator: phase `p` (table steps) advanced per sample by
// incs[i] * tuning[i], read at p (+ mod * 512 when modulated); returns p
// after the last sample.
template <Comb C, bool Modulated>
KV_LOOP_ENTRY double RealtimeLoop(const float* t, double p, const float* incs, const float* tuning,
                                  const float* level, const float* mod, float* dst, const float* tbuf, int n) {
    constexpr int N = V::N;
    alignas(64) double ph[kStretch];
    const typename V::D steps = V::Set(512.0);
    for (int s = 0; s < n; s += kStretch) {
        const int m = n - s < kStretch ? n - s : kStretch;
        for (int k = 0; k < m; ++k) {
            ph[k] = p;
            p += static_cast<double>(incs[s + k]) * tuning[s + k];
        }
        int k = 0;
        for (; k + N <= m; k += N) {
            const int i = s + k;
            typename V::D pos = V::LoadD(ph + k);
            if constexpr (Modulated) pos = V::Add(pos, V::Mul(V::Load(mod + i), steps));
            const typename V::D x = V::Mul(V::Lookup(t, pos), V::Load(level + i));
            typename V::D d = V::Zero(), tt = V::Zero();
            if constexpr (UsesDst<C>()) d = V::Load(dst + i);
            if constexpr (UsesT<C>()) tt = V::Load(tbuf + i);
            V::Store(dst + i, CombineW<V, C>(x, d, tt));
        }
        for (; k < m; ++k) {
            const int i = s + k;
            double pos = ph[k];
            if constexpr (Modulated) pos += static_cast<double>(mod[i]) * 512.0;
            const double x = Lookup(t, pos) * level[i];
            dst[i] = static_cast<float>(Combine<C>(x, dst[i], tbuf[i]));
        }
    }
    return p;
}
