# SPDX-License-Identifier: Apache-2.0
"""The figure of a benchmark run, from the report's series: the tick offsets
of the daemon and the shell loop in both states and the daemon's timer
lateness, one panel each, drawn into a PNG."""


def write_plot(plot, path, subtitle):
    # Loaded only once there is something to draw, without a display.
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    d_off, s_off = plot["normal"]
    d_rearm, s_rearm = plot["trigger"]
    quiet_late, busy_late = plot["late"]
    panels = [
        ("Normal state: tick offset from the ideal schedule (first tick + n × 1 s), seen from outside",
         "offset (ms)", [(0, d_off, "tarnvale"), (0, s_off, "shell loop")]),
        ("Normal state, tarnvale alone", "offset (ms)", [(0, d_off, "tarnvale")]),
        ("Trigger state: tick offset from the re-arm schedule (previous tick's end + 1 s)", "offset (ms)",
         [(1, d_rearm, "tarnvale"), (1, s_rearm, "shell loop")]),
        ("Normal state: timer lateness inside the daemon (handler entry − due time)", "lateness (ms)",
         [(0, quiet_late, "no load added"), (0, busy_late, "every CPU busy")]),
    ]
    figure, all_axes = plt.subplots(len(panels), 1, figsize=(8, 13))
    styles = {"tarnvale": ("C0", "o-"), "shell loop": ("C1", "s-"), "no load added": ("C0", "o-"),
              "every CPU busy": ("C3", "^-")}
    for axes, (title, ylabel, series) in zip(all_axes, panels):
        for first, values, label in series:
            color, style = styles[label]
            axes.plot(range(first, first + len(values)), values, style, color=color, markersize=3, label=label)
        axes.set_title(title, fontsize=10)
        axes.set_xlabel("tick n")
        axes.set_ylabel(ylabel)
        axes.xaxis.set_major_locator(MaxNLocator(integer=True))
        axes.grid(True, alpha=0.3)
        axes.legend()
    figure.suptitle(subtitle, fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
