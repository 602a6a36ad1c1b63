#!/usr/bin/env python3
"""The pure parts of pi0scan, directly: angle bins, the sharing of events, the configuration,
the requested angles, the manifest and the scan directory's refusals.

    test_units.py [--list | unittest arguments]

Expected values are written out by hand from the rules (the slot of an
angle is trunc(angle / 0.1) + 1, in double precision; a coarse bin spans
five slots), never computed by the code under test.
"""

from __future__ import annotations

import contextlib
import dataclasses
import io
import os
import shutil
import tempfile
import unittest
from typing import Any, Optional

import scan_testing
from scan_testing import cases, expand_cases

from pi0facts import FACTS, Pair, job_key
from pi0scan.bins import all_bins, angle_bin, angle_limit, centre_keeps_its_bin, on_upper_edge
from pi0scan.config import (BackendKind, CommandLine, ExportChoice, ScanConfig, local_processors,
                            parse_arguments, share_processors, validate, with_definition)
from pi0scan.definition import (DefinedJob, Events, ProcessDefinition, ScanDefinition, Tables,
                                kMultinomial, kProportional)
from pi0scan.errors import Refused, ScanError
from pi0scan.export import export_files, pi0hepmc_arguments
from pi0scan.jobs import JobRecord, JobStatus
from pi0scan.manifest import ExportStatus, ScanDirectory, manifest_text, parse_manifest
from pi0scan.plan import assign_random, assign_streams, make_jobs, requested_angles, share_events
from pi0scan.randomness import CounterChoice, CounterKey, LegacyChoice, StreamKey, part_ranges
from pi0plots.gnuplot import script
from pi0plots.scanpictures import BinSummary, ProcessBins, summary_picture
from pi0scan.backends.slurm import literal_in_pattern

import fake_slurm


def pair(process: str, target: str) -> Pair:
    found = FACTS.pair_of_words(process, target)
    if found is None:
        raise AssertionError(f"no pair {process} {target}")
    return found


kCarbon = ("incoherent", "carbon")
kLead = ("incoherent", "lead")
kOmegaCarbon = ("omega", "carbon")


@expand_cases
class AngleBins(unittest.TestCase):
    """The bin of an angle, as pi0gen finds it: slot trunc(angle / 0.1) + 1, coarse bins of 5."""

    @cases({
        # pair, angle: bin number, centre text, half width
        "carbon_0": (kCarbon, 0.0, 1, "0.05", 0.05),
        "carbon_0_3_rounds_below_the_edge": (kCarbon, 0.3, 3, "0.25", 0.05),
        "carbon_0_7_rounds_below_the_edge": (kCarbon, 0.7, 7, "0.65", 0.05),
        "carbon_1_2_rounds_below_the_edge": (kCarbon, 1.2, 12, "1.15", 0.05),
        "carbon_2_0": (kCarbon, 2.0, 21, "2.05", 0.05),
        "carbon_4_99": (kCarbon, 4.99, 50, "4.95", 0.05),
        "lead_0": (kLead, 0.0, 1, "0.25", 0.25),
        "lead_0_3": (kLead, 0.3, 1, "0.25", 0.25),
        "lead_0_5_lower_edge": (kLead, 0.5, 2, "0.75", 0.25),
        "lead_1_5": (kLead, 1.5, 4, "1.75", 0.25),
        "lead_2_5": (kLead, 2.5, 6, "2.75", 0.25),
        "lead_4_99": (kLead, 4.99, 10, "4.75", 0.25),
        "omega_carbon_1_2": (kOmegaCarbon, 1.2, 3, "1.25", 0.25),
    })
    def bin_of_angle(self, words: tuple[str, str], angle: float, number: int, centre: str,
                     half: float) -> None:
        b = angle_bin(angle, pair(*words))
        self.assertEqual((b.number, b.text, b.half_width), (number, centre, half))
        self.assertAlmostEqual(b.centre, float(centre), delta=1e-12)
        self.assertEqual(b.job_name, f"theta-{centre}")

    @cases({
        "carbon_0_3": (kCarbon, 0.3, True),
        "carbon_0_7": (kCarbon, 0.7, True),
        "carbon_0_35": (kCarbon, 0.35, False),
        "lead_0_5_is_a_lower_edge": (kLead, 0.5, False),
    })
    def upper_edge(self, words: tuple[str, str], angle: float, edge: bool) -> None:
        p = pair(*words)
        self.assertEqual(on_upper_edge(angle, angle_bin(angle, p)), edge)

    @cases({
        # pair: bins, the first and the last centre
        "incoherent_carbon": (kCarbon, 50, "0.05", "4.95"),
        "incoherent_lead": (kLead, 10, "0.25", "4.75"),
        "omega_carbon": (kOmegaCarbon, 10, "0.25", "4.75"),
        "omega_lead": (("omega", "lead"), 10, "0.25", "4.75"),
    })
    def every_bin_of_the_pair_keeps_its_centre(self, words: tuple[str, str], count: int,
                                               first: str, last: str) -> None:
        p = pair(*words)
        bins = all_bins(p)
        self.assertEqual((len(bins), bins[0].text, bins[-1].text), (count, first, last))
        self.assertEqual([b.number for b in bins], list(range(1, len(bins) + 1)))
        self.assertTrue(all(centre_keeps_its_bin(b, p) for b in bins))

    def test_the_tables_end_at_5_degrees(self) -> None:
        self.assertEqual(angle_limit(), 5.0)


@expand_cases
class SharedEvents(unittest.TestCase):
    """A total shared by the largest remainders; ties go to the earlier bin."""

    @cases({
        "even": (10, [1.0, 1.0, 1.0, 2.0], [2, 2, 2, 4]),
        "one_left_to_the_largest_remainder": (11, [1.0, 1.0, 1.0, 2.0], [2, 2, 2, 5]),
        "ties_to_the_smaller_angle": (12, [1.0, 1.0, 1.0, 2.0], [3, 2, 2, 5]),
        "two_left": (13, [1.0, 1.0, 1.0, 2.0], [3, 3, 2, 5]),
        "a_bin_without_cross_section": (7, [2.0, 0.0, 1.0], [5, 0, 2]),
        "one_event_three_bins": (1, [1.0, 1.0, 1.0], [1, 0, 0]),
        "exact_binary_fractions": (3, [0.5, 0.25, 0.25], [1, 1, 1]),
        "a_tiny_bin_gets_nothing": (100, [1.0, 1e-9], [100, 0]),
    })
    def share(self, total: int, sigmas: list[float], expected: list[int]) -> None:
        self.assertEqual(share_events(total, sigmas), expected)

    @cases({
        # total, sigmas, least: the shares
        "none_below": (12, [1.0, 1.0, 1.0, 2.0], 1, [3, 2, 2, 5]),
        "one_raised": (100, [97.0, 2.0, 1.0], 5, [90, 5, 5]),
        # 200/108 = 1.85 for the small bins: all raised to 5, the large one takes the rest.
        "all_small_raised": (200, [100.0] + [1.0] * 8, 5, [160] + [5] * 8),
        # Raising the smallest (1.14 of 20) leaves 14 for the others, which pushes the second
        # (7.43, then 5.52) below 6 too.
        "raised_in_two_rounds": (20, [10.0, 6.5, 1.0], 6, [8, 6, 6]),
        "exactly_the_minimum": (6, [5.0, 1.0, 1.0], 2, [2, 2, 2]),
        "minimum_one_takes_from_the_largest": (10, [1000.0, 1.0], 1, [9, 1]),
    })
    def share_at_least(self, total: int, sigmas: list[float], least: int,
                       expected: list[int]) -> None:
        self.assertEqual(share_events(total, sigmas, least), expected)

    @cases({f"total_{total}_least_{least}": (total, least)
            for total in (1, 49, 50, 51, 999_983, 2_147_483_647) for least in (0, 1)
            if total >= 50 * least})
    def parts_add_up(self, total: int, least: int) -> None:
        sigmas = [float(k * k % 17 + 1) / 3.0 for k in range(50)]
        parts = share_events(total, sigmas, least)
        self.assertEqual(sum(parts), total)
        self.assertTrue(all(p >= least for p in parts))


def command_line(*extra: str, scandir: str = "scan") -> CommandLine:
    base = ["--tables", "t", "--process", "incoherent", "--target", "carbon", "--xmin", "0.9",
            "--dx", "0.01"]
    if not any(e in ("--events-per-job", "--total-events") for e in extra):
        base += ["--events-per-job", "10"]
    return parse_arguments([*base, *extra, scandir])


@expand_cases
class ProcessorSharing(unittest.TestCase):
    """Jobs at once and threads per job on this machine: what --jobs and --threads leave open
    keeps jobs at once times threads within the processors."""

    @cases({
        # processors, jobs to run, --jobs, --threads: jobs at once, threads of each
        "neither_many_jobs": (2, 50, None, None, 2, 1),
        "neither_fewer_jobs_than_processors": (8, 3, None, None, 3, 2),
        "neither_one_job": (8, 1, None, None, 1, 8),
        "neither_one_processor": (1, 5, None, None, 1, 1),
        "jobs_given": (8, 50, 2, None, 2, 4),
        "more_jobs_given_than_processors": (2, 50, 8, None, 8, 1),
        "jobs_given_beyond_the_jobs_to_run": (8, 2, 4, None, 2, 4),
        "threads_given": (8, 50, None, 4, 2, 4),
        "threads_given_beyond_the_processors": (2, 50, None, 4, 1, 4),
        "threads_given_uneven": (8, 50, None, 3, 2, 3),
        "both_given": (8, 50, 2, 4, 2, 4),
    })
    def share(self, processors: int, to_run: int, jobs: Optional[int], threads: Optional[int],
              at_once: int, each: int) -> None:
        self.assertEqual(share_processors(processors, to_run, jobs, threads), (at_once, each))


@expand_cases
class Configuration(unittest.TestCase):
    """validate() refuses what cannot run, and returns the parsed configuration."""

    @cases({
        "no_process": (["--process", None], "--process is needed"),
        "process_3": (["--process", "3"],
                      "--process: '3' is neither 1 (incoherent) nor 2 (omega)"),
        "target_iron": (["--target", "iron"],
                        "--target: 'iron' is neither 1 (carbon) nor 2 (lead)"),
        "xmin_1": (["--xmin", "1.0"], "--xmin: 1.0 is outside [0, 1)"),
        "xmin_word": (["--xmin", "abc"], "--xmin: 'abc' is not a number"),
        "xmin_huge": (["--xmin", "1e999"], "--xmin: '1e999' is out of range"),
        "dx_too_fine": (["--dx", "1e-4"], "--dx: 1e-4 must be at least 1.2e-4 "
                        "(the X table up to 1.2 holds at most 10000 rows)"),
        "dx_negative": (["--dx", "-0.01"], "--dx: -0.01 must be at least 1.2e-4"),
        "no_events": (["--events-per-job", None], "--events-per-job or --total-events is needed"),
        "events_0": (["--events-per-job", "0"], "--events-per-job: 0 is outside 1 to 2147483647"),
        "events_beyond_a_run": (["--events-per-job", "2147483648"],
                                "--events-per-job: 2147483648 is outside 1 to 2147483647"),
        "total_not_whole": (["--events-per-job", None, "--total-events", "1.5"],
                            "--total-events: '1.5' is not a whole number"),
        "total_beyond_all_streams": (["--events-per-job", None, "--total-events", "549755813633"],
                                     "--total-events: 549755813633 is outside 1 to 549755813632"),
        "first_stream_256": (["--legacy-streams", None, "--first-stream", "256"],
                             "--first-stream: 256 is outside 0 to 255"),
        "stream_step_0": (["--legacy-streams", None, "--stream-step", "0"],
                          "--stream-step: 0 is outside 1 to 256"),
        "streams_without_the_legacy_sequence": (["--stream-step", "2"],
                                                "--first-stream and --stream-step choose streams "
                                                "of the legacy sequence: give --legacy-streams "
                                                "too"),
        "a_seed_for_the_legacy_sequence": (["--legacy-streams", None, "--seed", "3"],
                                           "--seed belongs to the counter-based generator, not "
                                           "to --legacy-streams: give one of them"),
        "seed_negative": (["--seed", "-1"], "--seed: -1 is outside 0 to 18446744073709551615"),
        "seed_beyond_64_bits": (["--seed", "18446744073709551616"],
                                "--seed: 18446744073709551616 is outside 0 to "
                                "18446744073709551615"),
        "parts_of_the_legacy_sequence": (["--legacy-streams", None, "--max-events-per-job", "9"],
                                         "--max-events-per-job needs the counter-based "
                                         "generator"),
        "parts_of_0_events": (["--max-events-per-job", "0"],
                              "--max-events-per-job: 0 is outside 1 to 2147483647"),
        "minimum_without_a_total": (["--min-events-per-bin", "2"],
                                    "--min-events-per-bin belongs to --total-events"),
        "minimum_0": (["--events-per-job", None, "--total-events", "5", "--proportional", None,
                       "--min-events-per-bin", "0"],
                      "--min-events-per-bin: 0 is outside 1 to 2147483647"),
        "minimum_of_the_draw": (["--events-per-job", None, "--total-events", "5",
                                 "--min-events-per-bin", "2"],
                                "--min-events-per-bin belongs to --proportional: the multinomial "
                                "draw gives every bin what it draws (a bin may get none; its "
                                "cross-section stays in the sample's)"),
        "proportional_without_a_total": (["--proportional", None],
                                         "--proportional belongs to --total-events"),
        "a_process_twice": (["--process", "omega,2"], "--process: omega is given twice"),
        "xmin_per_process_miscounted": (["--process", "incoherent,omega", "--xmin",
                                         "0.9,0.05,0.1"],
                                        "--xmin: 3 values for 2 processes: give one value for "
                                        "all, or one per process in the order of --process"),
        "export_parts_without_export": (["--export-parts", "2"],
                                        "--export-parts belongs to --export"),
        "export_parts_0": (["--export", "out.hepmc3", "--export-parts", "0"],
                           "--export-parts: 0 is outside 1 to 10000"),
        "export_into_no_folder": (["--export", "/no/such/folder/out.hepmc3"],
                                  "--export: no such folder: /no/such/folder"),
        "export_to_a_folder": (["--export", "/"], "--export: / is a folder; give the file"),
        "export_of_a_prepared_scan": (["--export", "out.hepmc3", "--prepare-only", None],
                                      "--export and --prepare-only: a scan that only prepares "
                                      "has nothing to export"),
        "own_dependency": (["--backend", "slurm", "--sbatch-arg=--dependency=afterok:5", None],
                           "--sbatch-arg --dependency=afterok:5: pi0scan sets this sbatch "
                           "option itself"),
        "jobs_0": (["--jobs", "0"], "--jobs: 0 is outside 1 to 4096"),
        "threads_0": (["--threads", "0"], "--threads: 0 is outside 1 to 1024"),
        "threads_1025": (["--threads", "1025"], "--threads: 1025 is outside 1 to 1024"),
        "jobs_and_threads_beyond_the_processors": (
            ["--jobs", str(local_processors() + 1), "--threads", "2"],
            f"--jobs {local_processors() + 1} with --threads 2 would run "
            f"{2 * local_processors() + 2} threads at once on the {local_processors()} processors "
            "this process may use"),
        "jobs_on_slurm": (["--backend", "slurm", "--jobs", "2"],
                          "--jobs belongs to --backend local"),
        "seed_of_5000_digits": (["--seed", "9" * 5000],
                                "--seed: a number of 5000 digits is outside 0 to "
                                "18446744073709551615"),
        "events_of_5000_digits": (["--events-per-job", "1" + "0" * 4999],
                                  "--events-per-job: a number of 5000 digits is outside 1 to "
                                  "2147483647"),

        "poll_0": (["--poll", "0"], "--poll: 0 is not a time from above 0 to 3600 seconds"),
        "poll_a_day": (["--poll", "86400"], "--poll: 86400 is not a time from above 0 to 3600"),
        "poll_nan": (["--poll", "nan"], "--poll: 'nan' is not a number"),
        "own_sbatch_option": (["--backend", "slurm", "--sbatch-arg=--output=x.log", None],
                              "--sbatch-arg --output=x.log: pi0scan sets this sbatch option "
                              "itself"),
        "short_own_sbatch_option": (["--backend", "slurm", "--sbatch-arg=-D", None],
                                    "--sbatch-arg -D: pi0scan sets this sbatch option itself"),
        "partition_without_slurm": (["--partition", "short"], "--partition, --time and "
                                    "--sbatch-arg belong to --backend slurm"),
        "slurm_in_a_folder_with_a_backslash": (["--backend", "slurm", "SCANDIR", "a\\b"],
                                               "holds a backslash, which Slurm takes as an escape"),
    })
    def refused(self, changes: list[Optional[str]], message: str) -> None:
        with self.assertRaises(Refused) as caught:
            validate(self.given(changes))
        self.assertIn(message, str(caught.exception))
        self.assertEqual(caught.exception.status, 2)

    @staticmethod
    def given(changes: list[Optional[str]]) -> CommandLine:
        """The base command line with options of it replaced (None: left out) or others added
        (None: a flag)."""
        options: dict[str, Optional[str]] = {
            "--tables": "t", "--process": "incoherent", "--target": "carbon", "--xmin": "0.9",
            "--dx": "0.01", "--events-per-job": "10"}
        scandir = "scan"
        extra: list[str] = []
        for option, value in zip(changes[::2], changes[1::2]):
            if option == "SCANDIR":
                scandir = value or ""
            elif option in options:
                options[option] = value
            elif option is not None:
                extra += [option] if value is None else [option, value]
        argv = [item for o, v in options.items() if v is not None for item in (o, v)]
        return parse_arguments([*argv, *extra, scandir])

    @cases({
        "words_in_any_case": (["--process", " Omega ", "--target", "LEAD"], (2, 2)),
        "numbers": (["--process", "1", "--target", "2"], (1, 2)),
        "a_word_and_a_number": (["--process", "incoherent", "--target", "1"], (1, 1)),
    })
    def pair_named(self, changes: list[Optional[str]], key: tuple[int, int]) -> None:
        self.assertEqual(validate(self.given(changes)).pair.key, key)

    def test_the_configuration_holds_parsed_values(self) -> None:
        config = validate(self.given(["--events-per-job", None, "--total-events", "500",
                                      "--jobs", "3", "--legacy-streams", None, "--first-stream",
                                      "7", "--stream-step", "2", "--angles", "1,2",
                                      "--copy-tables", None]))
        self.assertIsInstance(config, ScanConfig)
        self.assertEqual(
            (config.xmin, config.dx, config.events, config.processes, config.random,
             config.angles, config.copy_tables, config.backend, config.plot, config.export),
            (0.9, 0.01, Events(500, shared=True, min_per_bin=1, split=kProportional), 3,
             LegacyChoice(7, 2),
             ("1,2",), True, BackendKind.LOCAL, True, None),
        )

    @cases({
        "by_default": ([], CounterChoice(1), Events(10, False)),
        "the_last_seed_and_parts": (["--seed", "18446744073709551615", "--max-events-per-job",
                                     "4"], CounterChoice(2**64 - 1),
                                    Events(10, False, max_per_job=4)),
        "seed_0_and_a_shared_total": (["--events-per-job", None, "--total-events", "90",
                                       "--min-events-per-bin", "3", "--seed", "0",
                                       "--proportional", None],
                                      CounterChoice(0), Events(90, True, 3, split=kProportional)),
        "a_draw_by_default": (["--events-per-job", None, "--total-events", "90"],
                              CounterChoice(1), Events(90, True, split=kMultinomial)),
    })
    def counter_based_generator(self, changes: list[Optional[str]], random: CounterChoice,
                                events: Events) -> None:
        config = validate(self.given(changes))
        self.assertEqual((config.random, config.events), (random, events))

    def test_the_export_is_an_absolute_file_and_its_parts(self) -> None:
        here = os.getcwd()
        config = validate(self.given(["--export", "out.hepmc3", "--export-parts", "4",
                                      "--pi0hepmc", "/opt/pi0hepmc"]))
        self.assertEqual((config.export, config.pi0hepmc),
                         (ExportChoice(os.path.join(here, "out.hepmc3"), 4), "/opt/pi0hepmc"))
        self.assertEqual(validate(self.given(["--export", "out.hepmc3"])).export,
                         ExportChoice(os.path.join(here, "out.hepmc3"), None))

    def test_no_plot_when_asked_or_only_preparing(self) -> None:
        self.assertFalse(validate(command_line("--no-plot")).plot)
        self.assertFalse(validate(command_line("--prepare-only")).plot)
        self.assertTrue(validate(command_line()).plot)

    def test_slurm_takes_a_folder_with_patterns_and_its_options(self) -> None:
        config = validate(command_line("--backend", "slurm", "--partition", "short", "--time",
                                       "00:10:00", "--sbatch-arg=--qos=low", "--poll", "0.5",
                                       scandir="scan %j %A_%a %%"))
        self.assertEqual(config.backend, BackendKind.SLURM)
        self.assertEqual((config.slurm.partition, config.slurm.time, config.slurm.sbatch_args,
                          config.slurm.poll), ("short", "00:10:00", ("--qos=low",), 0.5))
        self.assertEqual(config.scandir, "scan %j %A_%a %%")

    def test_resume_takes_the_definition_and_changes_nothing_given(self) -> None:
        definition = ScanDefinition(
            target=1, processes=(ProcessDefinition(2, "0.05", "0.02"),),
            tables=Tables("/tables", True, {"WNC_C.dat": "0" * 64}),
            events=Events(1000, shared=True, min_per_bin=2, max_per_job=300,
                          split=kProportional),
            random=CounterChoice(7),
            jobs=(DefinedJob("theta-0.25", 2, "0.25", 400, CounterKey(7, 1, 0, 200)),
                  DefinedJob("theta-0.25", 2, "0.25", 400, CounterKey(7, 1, 200, 200)),
                  DefinedJob("theta-1.75", 2, "1.75", 600, CounterKey(7, 4, 0, 600))))
        given = parse_arguments(["--resume", "--jobs", "2", "scan"])
        resumed = with_definition(given, definition, [(2, "3.25")])
        self.assertEqual(given, parse_arguments(["--resume", "--jobs", "2", "scan"]))
        self.assertEqual(
            (resumed.tables, resumed.copy_tables, resumed.process, resumed.target, resumed.angles,
             resumed.xmin, resumed.dx, resumed.total_events, resumed.events_per_job,
             resumed.min_events_per_bin, resumed.max_events_per_job, resumed.seed,
             resumed.legacy_streams, resumed.first_stream, resumed.stream_step, resumed.jobs),
            ("/tables", True, "2", "1", ("0.25,1.75,3.25",), "0.05", "0.02", "1000", None, "2",
             "300", "7", False, None, None, "2"),
        )
        config = validate(resumed)
        self.assertEqual((config.pair.key, config.events, config.random),
                         ((2, 1), definition.events, CounterChoice(7)))

    def test_resume_of_the_legacy_sequence(self) -> None:
        definition = ScanDefinition(
            1, (ProcessDefinition(2, "0.05", "0.02"),), Tables("/t", False, {}), Events(5, False),
            LegacyChoice(9, 3), (DefinedJob("theta-0.25", 2, "0.25", 5, StreamKey(9)),))
        resumed = with_definition(parse_arguments(["--resume", "scan"]), definition)
        self.assertEqual((resumed.seed, resumed.legacy_streams, resumed.first_stream,
                          resumed.stream_step), (None, True, "9", "3"))
        self.assertEqual(validate(resumed).random, LegacyChoice(9, 3))

    @cases({
        "xmin": (["--xmin", "0.1"], "--xmin"),
        "all_bins": (["--all-bins"], "--all-bins"),
        "fresh": (["--fresh"], "--fresh"),
        "angles": (["--angles", "1"], "--angles"),
        "seed": (["--seed", "2"], "--seed"),
        "legacy_streams": (["--legacy-streams"], "--legacy-streams"),
        "parts": (["--max-events-per-job", "3"], "--max-events-per-job"),
    })
    def resume_refuses_a_definition_given_again(self, extra: list[str], named: str) -> None:
        definition = ScanDefinition(1, (ProcessDefinition(2, "0.05", "0.02"),),
                                    Tables("/t", False, {}), Events(5, False), CounterChoice(1),
                                    ())
        with self.assertRaises(Refused) as caught:
            with_definition(parse_arguments(["--resume", *extra, "scan"]), definition)
        self.assertEqual(str(caught.exception), "--resume takes the scan's definition from its "
                         f"manifest; do not give {named} again")


@expand_cases
class RequestedAngles(unittest.TestCase):
    """Lists, ranges in decimal steps, every bin; angles outside the tables are refused."""

    @cases({
        "lists": (["--angles", "0.5,1.25", "--angles", "2 3"], ["0.5", "1.25", "2", "3"]),
        "range_in_decimal_steps": (["--range", "0.25", "2.25", "0.5"],
                                   ["0.25", "0.75", "1.25", "1.75", "2.25"]),
        "range_stops_below_its_end": (["--range", "1", "2", "0.3"], ["1.0", "1.3", "1.6", "1.9"]),
        "list_then_range": (["--range", "1", "1.5", "0.5", "--angles", "4"], ["4", "1.0", "1.5"]),
    })
    def angles(self, options: list[str], texts: list[str]) -> None:
        config = validate(command_line(*options))
        self.assertEqual([t for t, _ in requested_angles(config)], texts)

    @cases({
        "five_degrees": (["--angles", "5.0"], "angle 5.0 deg is outside the tables, which cover "
                         "0 up to 5 deg (a run there would stop without events)"),
        "negative": (["--angles", "1,-0.1"], "angle -0.1 deg is outside the tables"),
        "not_a_number": (["--angles", "1.0,two"], "--angles: 'two' is not a number"),
        "range_to_five": (["--range", "4.5", "5.5", "0.5"], "angle 5.0 deg is outside the tables"),
        "range_step_0": (["--range", "1", "2", "0"], "--range: the step must be positive"),
        "range_backwards": (["--range", "2", "1", "0.5"],
                            "--range: the last angle is below the first"),
        "range_too_long": (["--range", "0", "4.9", "0.00001"],
                           "--range: 490001 angles; that is more than any scan can use"),
        "range_step_below_every_double": (["--range", "0", "4.9", "1e-5000"],
                                          "--range: '1e-5000' is out of range"),
        "range_step_of_the_least_double": (["--range", "0", "4.9", "5e-324"],
                                           "--range: about 9.8e+323 angles; that is more than "
                                           "any scan can use"),
        "angle_beyond_every_double": (["--angles", "1e400"], "--angles: '1e400' is out of range"),
        "none": ([], "no angles: give --angles, --range or --all-bins"),
    })
    def refused(self, options: list[str], message: str) -> None:
        with self.assertRaises(Refused) as caught:
            requested_angles(validate(command_line(*options)))
        self.assertIn(message, str(caught.exception))

    def test_every_bin_of_lead(self) -> None:
        config = validate(command_line("--target", "lead", "--all-bins"))
        self.assertEqual([t for t, _ in requested_angles(config)],
                         ["0.25", "0.75", "1.25", "1.75", "2.25", "2.75", "3.25", "3.75", "4.25",
                          "4.75"])

    def test_angles_of_one_bin_make_one_job_and_are_reported(self) -> None:
        config = validate(command_line("--angles", "2.0,0.3,2.01,2.0"))
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            jobs = make_jobs(requested_angles(config), config.pair)
        self.assertEqual([(j.name, j.angles) for j in jobs],
                         [("theta-0.25", ["0.3"]), ("theta-2.05", ["2.0", "2.01"])])
        self.assertIn("pi0scan: angle 0.3 deg lies on the edge of two angle bins; as in pi0gen "
                      "it belongs to 0.2 to 0.3 deg, below it\n", said.getvalue())
        self.assertIn("pi0scan: angles 2.0, 2.01 deg fall into one angle bin (2.0 to 2.1 deg): "
                      "one job, theta-2.05\n", said.getvalue())

    def test_streams_follow_the_first_by_the_step_up_to_255(self) -> None:
        config = validate(command_line("--angles", "1,2,3", "--legacy-streams", "--first-stream",
                                       "250", "--stream-step", "2"))
        jobs = make_jobs(requested_angles(config), config.pair)
        assign_streams(config, jobs)
        self.assertEqual([j.random for j in jobs], [StreamKey(250), StreamKey(252), StreamKey(254)])
        config = validate(command_line("--angles", "1,2,3,4", "--legacy-streams",
                                       "--first-stream", "250", "--stream-step", "2"))
        jobs = make_jobs(requested_angles(config), config.pair)
        with self.assertRaises(Refused) as caught:
            assign_streams(config, jobs)
        self.assertIn("4 jobs need the streams 250 to 257, but there are only 256 (0 to 255)",
                      str(caught.exception))


# A manifest as pi0scan writes it: a bin cut into two parts, one done and one failed; a job
# handed to Slurm with the export after it; a bin left out.
kManifestText = """\
{
 "tool": "pi0scan",
 "format": 2,
 "created": "2026-01-02T03:04:05+00:00",
 "definition": {"process": 1, "target": 1, "tables": {"folder": "/t", "mode": "link", \
"sha256": {"NIC.dat": \
"abababababababababababababababababababababababababababababababab"}}, "xmin": "0.9", \
"dx": "0.01", "events": {"total": 41, \
"min_per_bin": 1, "max_per_job": 20}, "random": {"generator": "counter", "seed": 1}, "jobs": \
[{"name": "theta-0.25-part-1-of-2", "theta": "0.25", "nevent": 40, "random": {"seed": 1, "job": \
1103806595075, "first": 0, "count": 20}}, {"name": "theta-0.25-part-2-of-2", "theta": "0.25", \
"nevent": 40, "random": {"seed": 1, "job": 1103806595075, "first": 20, "count": 20}}, {"name": \
"theta-4.95", "theta": "4.95", "nevent": 1, "random": {"seed": 1, "job": 1103806595122, \
"first": 0, "count": 1}}]},
 "updated": "2026-01-02T03:04:09+00:00",
 "summary": {"total_sigma_ub": 0.5, "events": 20, "bins_done": 0, "bins": 2},
 "left_out": [{"theta": "2.25", "reason": "dsigma/dtheta is zero above XMIN = 0.9"}],
 "export": {"file": "/s/out.hepmc3", "parts": 2, "status": "submitted", "pi0hepmc": \
"pi0hepmc 1.1.0", "slurm": {"collect": "78", "export": "79"}},
 "jobs": {
  "theta-0.25-part-1-of-2": {"name": "theta-0.25-part-1-of-2", "status": "done", "theta": \
"0.25", "angles": ["0.3"], "nevent": 40, "random": {"seed": 1, "job": 1103806595075, "first": \
0, "count": 20}, "card": "40\\n1\\n1\\n0.25\\n0.9\\n0.01\\n", "share_dsigma_dtheta": 2.5, \
"prepared": true, "exit_status": 0, "pi0gen": "pi0gen 1.1.0", "backend": "local", "finished": \
"2026-01-02T03:04:08+00:00", "seconds": 0.125, "files": {"events.dat": {"size": 1, "sha256": \
"cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"}}, "diagnostic": null, \
"warning": "pi0gen: warning: w", \
"header": {"teta_c": \
"0.250000000000000", "dteta": "0.500000000000000E-01", "sigma": "2.5"}},
  "theta-0.25-part-2-of-2": {"name": "theta-0.25-part-2-of-2", "status": "new", "theta": \
"0.25", "angles": ["0.3"], "nevent": 40, "random": {"seed": 1, "job": 1103806595075, "first": \
20, "count": 20}, "card": "c", "prepared": true, "exit_status": 29, "pi0gen": "pi0gen 1.1.0", \
"backend": "local", "finished": "2026-01-02T03:04:08+00:00", "seconds": 0.5, "files": {}, \
"diagnostic": "forrtl: severe (29): file not found", "warning": null, "header": null},
  "theta-4.95": {"name": "theta-4.95", "status": "submitted", "theta": "4.95", "angles": \
["4.95"], "nevent": 1, "random": {"seed": 1, "job": 1103806595122, "first": 0, "count": 1}, \
"card": "c", "prepared": true, "slurm_job": "77_1"}
 }
}
"""

# The same scan on the legacy sequence.
kLegacyChanges = (
    ('"random": {"generator": "counter", "seed": 1}',
     '"random": {"generator": "legacy", "first_stream": 4, "stream_step": 2}'),
    ('"random": {"seed": 1, "job": 1103806595075, "first": 0, "count": 20}',
     '"random": {"stream": 4}'),
    ('"random": {"seed": 1, "job": 1103806595075, "first": 20, "count": 20}',
     '"random": {"stream": 6}'),
    ('"random": {"seed": 1, "job": 1103806595122, "first": 0, "count": 1}',
     '"random": {"stream": 8}'),
)

# A manifest of the pi0scan before the counter-based generator.
kFormat1Text = """\
{
 "tool": "pi0scan",
 "format": 1,
 "created": "2026-01-02T03:04:05+00:00",
 "definition": {"process": 1, "target": 1, "tables": {"folder": "/t", "mode": "link", \
"sha256": {"NIC.dat": \
"abababababababababababababababababababababababababababababababab"}}, "xmin": "0.9", \
"dx": "0.01", "events": {"total": 30}, \
"first_stream": 1, "stream_step": 1, "jobs": [{"name": "theta-0.25", "theta": "0.25", \
"events": 30, "stream": 1}]},
 "jobs": {
  "theta-0.25": {"name": "theta-0.25", "status": "new", "theta": 0.25, "angles": ["0.3"], \
"nevent": 30, "stream": 1, "card": "c"}
 }
}
"""


@expand_cases
class ManifestFile(unittest.TestCase):
    """The manifest read and written again is the same text; one that cannot be used is refused."""

    def setUp(self) -> None:
        self.root = tempfile.mkdtemp(prefix="pi0scan-units-")
        self.addCleanup(shutil.rmtree, self.root)

    def test_round_trip_keeps_every_byte(self) -> None:
        legacy = kManifestText
        for old, new in kLegacyChanges:
            self.assertIn(old, legacy)
            legacy = legacy.replace(old, new)
        for text in (kManifestText, legacy):
            manifest = parse_manifest(text)
            self.assertEqual(manifest_text(manifest), text)
            self.assertEqual(manifest_text(parse_manifest(manifest_text(manifest))), text)
        self.assertEqual(parse_manifest(legacy).definition.random, LegacyChoice(4, 2))
        self.assertEqual([r.random for r in parse_manifest(legacy).jobs.values()],
                         [StreamKey(4), StreamKey(6), StreamKey(8)])

    def test_the_records_are_typed(self) -> None:
        manifest = parse_manifest(kManifestText)
        done, rerun, submitted = manifest.jobs.values()
        self.assertEqual([r.status for r in (done, rerun, submitted)],
                         [JobStatus.DONE, JobStatus.NEW, JobStatus.SUBMITTED])
        self.assertEqual((done.exit_status, done.warning, done.share_dsigma_dtheta, done.theta),
                         (0, "pi0gen: warning: w", 2.5, "0.25"))
        self.assertEqual((done.random, rerun.random), (CounterKey(1, 1103806595075, 0, 20),
                                                       CounterKey(1, 1103806595075, 20, 20)))
        self.assertEqual((done.nevent, done.events, rerun.pi0gen_arguments(2)),
                         (40, 20, ["--seed", "1", "--job", "1103806595075", "--events", "20:20",
                                   "--threads", "2"]))
        self.assertEqual(submitted.pi0gen_arguments(1),
                         ["--seed", "1", "--job", "1103806595122", "--threads", "1"])
        self.assertIsNotNone(done.outcome)
        if done.outcome is not None:
            self.assertEqual(done.outcome.files["events.dat"].size, 1)
            self.assertEqual(done.outcome.status, JobStatus.DONE)
        self.assertEqual((rerun.exit_status, rerun.diagnostic),
                         (29, "forrtl: severe (29): file not found"))
        self.assertEqual((submitted.slurm_job, submitted.outcome), ("77_1", None))
        self.assertEqual(manifest.definition.events, Events(41, True, 1, 20, kProportional))
        self.assertEqual(manifest.definition.random, CounterChoice(1))
        self.assertEqual(manifest.summary and manifest.summary.bins_done, 0)
        self.assertEqual([(b.theta, b.reason) for b in manifest.left_out],
                         [("2.25", "dsigma/dtheta is zero above XMIN = 0.9")])
        export = manifest.export
        self.assertEqual(export and (export.choice(), export.status, export.slurm),
                         (ExportChoice("/s/out.hepmc3", 2), ExportStatus.SUBMITTED,
                          {"collect": "78", "export": "79"}))

    @cases({
        "not_json": ("{", "cannot be read (is not JSON (Expecting property name"),
        "another_tool": ('{"tool": "other"}', "was not written by pi0scan"),
        "another_format": ('{"tool": "pi0scan", "format": 4}',
                           "has format 4; this one reads formats 2 and 3"),
        "a_scan_of_the_earlier_pi0scan": (kFormat1Text, (
            "is a scan of an earlier pi0scan (manifest format 1), which this pi0scan (format 3) "
            "does not take up: scan again in a new directory, or finish this one with the "
            "pi0scan that began it")),
        "no_definition": (('"definition": {', '"old_definition": {'),
                          "cannot be read (definition: missing)"),
        "unknown_status": (('"status": "new"', '"status": "running"'),
                           "cannot be read (jobs.theta-0.25-part-2-of-2.status: is "
                           '"running", not one of "new", "submitted", "done", "failed", '
                           '"interrupted")'),
        "a_record_under_another_name": (('"theta-4.95": {"name": "theta-4.95"',
                                         '"theta-4.95": {"name": "theta-3.05"'),
                                        "cannot be read (jobs.theta-4.95.name: is "
                                        '"theta-3.05", but definition.jobs[2] has "theta-4.95")'),
        "events_as_text": (('"nevent": 1, "random": {"seed": 1, "job": 1103806595122, "first": 0, '
                            '"count": 1}, "card"', '"nevent": "1", "random": {"seed": 1, "job": '
                            '1103806595122, "first": 0, "count": 1}, "card"'),
                           "cannot be read (jobs.theta-4.95.nevent: is a string, not an "
                           "integer)"),
        "a_first_event_that_is_true": (('"first": 0, "count": 1}, "card"',
                                        '"first": true, "count": 1}, "card"'),
                                       "cannot be read (jobs.theta-4.95.random.first: is a "
                                       "boolean, not an integer)"),
        "a_seed_beyond_64_bits": (('"seed": 1}', '"seed": 18446744073709551616}'),
                                  "cannot be read (definition.random.seed: "
                                  "18446744073709551616 is outside 0 to 18446744073709551615)"),
        "an_unknown_generator": (('"generator": "counter"', '"generator": "mersenne"'),
                                 "cannot be read (definition.random.generator: is "
                                 '"mersenne", not "counter")'),
        "a_stream_and_a_seed": (('"random": {"seed": 1, "job": 1103806595122, "first": 0, '
                                 '"count": 1}, "card"', '"random": {"stream": 3, "seed": 1}, '
                                 '"card"'),
                                "cannot be read (jobs.theta-4.95.random.seed: is no key of "
                                "a manifest)"),
        "left_out_without_a_reason": (('"reason": "dsigma', '"why": "dsigma'),
                                      "cannot be read (left_out[0].reason: missing)"),
        "an_export_of_unknown_status": (('"status": "submitted", "pi0hepmc"',
                                         '"status": "lost", "pi0hepmc"'),
                                        "cannot be read (export.status: is \"lost\", not one of "),
        "events_neither_total_nor_per_job": (('"events": {"total": 41, ', '"events": {'),
                                             "definition.events.per_job: missing"),
        "a_summary_of_another_layout": (('"summary": {"total_sigma_ub"', '"summary": {"total"'),
                                        "summary.total_sigma_ub: missing"),
    })
    def refused(self, change: object, message: str) -> None:
        if isinstance(change, tuple):
            old, new = change
            self.assertIn(old, kManifestText)
            text = kManifestText.replace(old, new, 1)
        else:
            text = str(change)
        with open(os.path.join(self.root, "manifest.json"), "w", encoding="utf-8") as f:
            f.write(text)
        with self.assertRaises(Refused) as caught:
            ScanDirectory(self.root).read_manifest()
        self.assertIn(message, str(caught.exception))
        self.assertIn(os.path.join(self.root, "manifest.json"), str(caught.exception))


@expand_cases
class ScanDirectoryRefusals(unittest.TestCase):
    """What the scan directory refuses before anything runs; what it takes."""

    def setUp(self) -> None:
        self.root = tempfile.mkdtemp(prefix="pi0scan-units-")
        self.addCleanup(shutil.rmtree, self.root)
        manifest = parse_manifest(kManifestText)
        self.definition = manifest.definition

    def open(self, path: str, definition: Optional[ScanDefinition] = None, fresh: bool = False,
             resume: bool = False) -> ScanDirectory:
        """The scan directory opened for DEFINITION, a record for each of its jobs (as a scan
        records them before it saves)."""
        scan = ScanDirectory(path)
        defined = definition or self.definition
        scan.open(defined, fresh, resume, lambda manifest: None)
        for job in defined.jobs:
            scan.manifest.jobs.setdefault(job.name, JobRecord(
                job.name, job.process, JobStatus.NEW, job.theta, [job.theta], job.nevent,
                job.random, "c"))
        return scan

    @cases({
        "a_file": ("file", "x", False, "is not a directory"),
        "a_folder_of_other_files": ("other", "notes.txt", False,
                                    "is not empty and holds no scan"),
        "nothing_to_resume": ("new", None, True, "holds no scan to resume"),
    })
    def refused(self, name: str, holding: Optional[str], resume: bool, message: str) -> None:
        path = os.path.join(self.root, name)
        if holding == "x":
            with open(path, "w") as f:
                f.write("x")
        elif holding is not None:
            os.makedirs(path)
            with open(os.path.join(path, holding), "w") as f:
                f.write("mine\n")
        with self.assertRaises(Refused) as caught:
            self.open(path, resume=resume)
        self.assertIn(message, str(caught.exception))
        # Nothing made, nothing removed.
        if holding is None:
            self.assertFalse(os.path.exists(path))
        elif holding != "x":
            self.assertEqual(os.listdir(path), [holding])

    def test_the_same_scan_is_taken_and_a_different_one_refused(self) -> None:
        scan = self.open(os.path.join(self.root, "scan"))
        scan.save()
        scan.close()
        again = self.open(scan.path)
        again.close()
        self.assertEqual(again.manifest.definition, self.definition)
        changed = dataclasses.replace(self.definition, random=CounterChoice(5))
        with self.assertRaises(Refused) as caught:
            self.open(scan.path, changed)
        self.assertIn('holds a different scan: random ({"generator": "counter", "seed": 1} '
                      'before, {"generator": "counter", "seed": 5} now)',
                      str(caught.exception))

    def test_fresh_asks_first_then_removes_the_scan_and_nothing_else(self) -> None:
        scan = self.open(os.path.join(self.root, "scan"))
        scan.save()
        scan.close()
        for name in ("jobs/theta-0.25", "slurm/logs"):
            os.makedirs(scan.file(name))
        for name in ("scan.tsv", "summary.txt", "notes.txt"):
            with open(scan.file(name), "w") as f:
                f.write("x\n")
        seen: list[str] = []

        def refuse(manifest: Any) -> None:
            seen.append(manifest.created)
            raise Refused("its jobs still run")

        again = ScanDirectory(scan.path)
        self.addCleanup(again.close)
        with self.assertRaises(Refused):
            again.open(self.definition, True, False, refuse)
        self.assertEqual(len(seen), 1)
        again.close()
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            self.open(scan.path, fresh=True).close()
        self.assertIn("--fresh: removing the jobs and results of the earlier scan", said.getvalue())
        self.assertEqual(sorted(os.listdir(scan.path)), [".pi0scan.lock", "notes.txt"])

    def test_a_second_pi0scan_on_the_same_folder_is_refused(self) -> None:
        first = self.open(os.path.join(self.root, "scan"))
        self.addCleanup(first.close)
        with self.assertRaises(Refused) as caught:
            self.open(first.path)
        self.assertIn("another pi0scan is working on", str(caught.exception))


@expand_cases
class SummaryPicture(unittest.TestCase):
    """A scan's dsdteta.png through the pictures' gnuplot writer: its title as the pair's words,
    a Greek first letter left as it is, and its data."""

    @cases({
        "omega_keeps_its_greek_letter": (kOmegaCarbon,
                                         "'π0 from ω decay, carbon target, X = E_π/E_γ ≥ 0.9'"),
        "incoherent_capitalised": (kCarbon, "'Incoherent π0 photoproduction on carbon, with "
                                   "shadowing, X = E_π/E_γ ≥ 0.9'"),
    })
    def title(self, words: tuple[str, str], title: str) -> None:
        bins = [BinSummary(1.25, 0.5, 2.0, 10, True), BinSummary(1.75, 0.5, None, 5, False)]
        text = script([summary_picture("/s/dsdteta.png", [ProcessBins(pair(*words), 0.9, bins)],
                                       1.5, 15)])
        self.assertIn(f"set title {title} . \"\\n\" . 'σ of the 1 bins: 1.5 μb", text)
        self.assertIn("$bins << EOD\n1.25 0.5 2 10 1\n1.75 0.5 NaN 5 0\nEOD\n", text)
        self.assertIn("set output '/s/dsdteta.png'", text)
        self.assertIn("title 'job not done: no result'", text)


@expand_cases
class CounterKeys(unittest.TestCase):
    """The job key of a bin, IPROC 2^40 + ITARGET 2^32 + bin, and the parts of a bin."""

    @cases({
        "incoherent_carbon_first_bin": (kCarbon, 1, 1103806595073),
        "incoherent_carbon_last_bin": (kCarbon, 50, 1103806595122),
        "incoherent_lead": (kLead, 10, 1108101562378),
        "omega_carbon": (kOmegaCarbon, 1, 2203318222849),
        "omega_lead": (("omega", "lead"), 10, 2207613190154),
    })
    def key(self, words: tuple[str, str], number: int, expected: int) -> None:
        self.assertEqual(job_key(pair(*words), number), expected)

    def test_every_bin_of_every_pair_has_a_key_of_its_own(self) -> None:
        keys = [job_key(p, b.number) for p in FACTS.pairs for b in all_bins(p)]
        self.assertEqual(len(set(keys)), 80)

    @cases({
        # events, the most per part: (first, count) of each part
        "one_part": (100, 100, [(0, 100)]),
        "even": (100, 25, [(0, 25), (25, 25), (50, 25), (75, 25)]),
        "one_over": (101, 50, [(0, 33), (33, 34), (67, 34)]),
        "ten_parts_of_ten_million": (10_000_000, 1_000_000,
                                     [(k * 1_000_000, 1_000_000) for k in range(10)]),
        "seven": (100_000, 15_000, [(0, 14285), (14285, 14286), (28571, 14286), (42857, 14285),
                                    (57142, 14286), (71428, 14286), (85714, 14286)]),
        "one_event_each": (3, 1, [(0, 1), (1, 1), (2, 1)]),
    })
    def parts(self, events: int, most: int, expected: list[tuple[int, int]]) -> None:
        self.assertEqual(part_ranges(events, most), expected)

    def test_the_parts_of_a_bin_are_jobs_named_by_part(self) -> None:
        config = validate(command_line("--angles", "1,2", "--events-per-job", "101",
                                       "--max-events-per-job", "50", "--seed", "9"))
        bins = make_jobs(requested_angles(config), config.pair)
        for job in bins:
            job.nevent = 101 if job.bin.number == 11 else 50
        jobs = assign_random(config, bins)
        self.assertEqual(
            [(j.name, j.nevent, j.random, j.events) for j in jobs],
            [("theta-1.05-part-1-of-3", 101, CounterKey(9, 1103806595083, 0, 33), 33),
             ("theta-1.05-part-2-of-3", 101, CounterKey(9, 1103806595083, 33, 34), 34),
             ("theta-1.05-part-3-of-3", 101, CounterKey(9, 1103806595083, 67, 34), 34),
             ("theta-2.05", 50, CounterKey(9, 1103806595093, 0, 50), 50)])
        self.assertEqual(jobs[1].card(config.xmin, config.dx),
                         "101\n1\n1\n1.05\n0.9\n0.01\n")


@expand_cases
class ExportFiles(unittest.TestCase):
    """The files of an export and pi0hepmc's arguments for it."""

    @cases({
        "one_file": ("/s/carbon.hepmc3", None, ["/s/carbon.hepmc3"]),
        "one_part": ("/s/carbon.hepmc3", 1, ["/s/carbon.1.hepmc3"]),
        "three_parts": ("/s/carbon.hepmc3", 3,
                        ["/s/carbon.1.hepmc3", "/s/carbon.2.hepmc3", "/s/carbon.3.hepmc3"]),
        "padded_to_the_digits_of_n": ("/s/c.hepmc3", 10,
                                      [f"/s/c.{k:02d}.hepmc3" for k in range(1, 11)]),
        "no_extension": ("/s/carbon", 2, ["/s/carbon.1", "/s/carbon.2"]),
        "dots_in_the_folder": ("/s.d/a.b.hepmc2", 2, ["/s.d/a.b.1.hepmc2", "/s.d/a.b.2.hepmc2"]),
        "compressed_one_file": ("/s/carbon.hepmc3.zst", None, ["/s/carbon.hepmc3.zst"]),
        "zstd_suffix_kept_at_the_end": ("/s/carbon.hepmc3.zst", 2,
                                        ["/s/carbon.1.hepmc3.zst", "/s/carbon.2.hepmc3.zst"]),
        "gzip_suffix_kept_at_the_end": ("/s/carbon.hepmc3.gz", 2,
                                        ["/s/carbon.1.hepmc3.gz", "/s/carbon.2.hepmc3.gz"]),
        "compressed_without_extension": ("/s/carbon.gz", 2, ["/s/carbon.1.gz", "/s/carbon.2.gz"]),
    })
    def files(self, file: str, parts: Optional[int], expected: list[str]) -> None:
        self.assertEqual(export_files(ExportChoice(file, parts)), expected)

    def test_arguments(self) -> None:
        self.assertEqual(pi0hepmc_arguments(ExportChoice("/s/c.hepmc3", None)),
                         ["-o", "/s/c.hepmc3", "."])
        self.assertEqual(pi0hepmc_arguments(ExportChoice("/s/c.hepmc3", 4)),
                         ["--parts", "4", "-o", "/s/c.hepmc3", "."])
        self.assertEqual(pi0hepmc_arguments(ExportChoice("/s/c.hepmc3", 4), part=3),
                         ["--parts", "4", "--part", "3", "-o", "/s/c.hepmc3", "."])


@expand_cases
class SlurmFileNames(unittest.TestCase):
    """The scan directory's path in sbatch's file-name patterns comes out as it is."""

    @cases({
        "plain": ("/scans/carbon", "/scans/carbon"),
        "job_id": ("/scans/run %j", "/scans/run %%j"),
        "array_and_task": ("/scans/%A_%a", "/scans/%%A_%%a"),
        "a_percent_sign_twice": ("/scans/100%%", "/scans/100%%%%"),
        "padded_and_named": ("/s/%4j-%x-%u-%N", "/s/%%4j-%%x-%%u-%%N"),
    })
    def literal(self, path: str, pattern: str) -> None:
        self.assertEqual(literal_in_pattern(path), pattern)
        log = fake_slurm.expand_pattern(pattern + "/slurm/logs/%A_%a.out", cwd="/",
                                        array_id="41", task=7, job_name="pi0scan")
        self.assertEqual(log, path + "/slurm/logs/41_7.out")

    def test_a_backslash_cannot_be_passed(self) -> None:
        with self.assertRaises(ScanError):
            literal_in_pattern("/scans/a\\b")


if __name__ == "__main__":
    scan_testing.main()
