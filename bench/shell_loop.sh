#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The polling loop a board integrator would write instead of the daemon, as
# the benchmark's baseline: it does a nominal tick's job (voltage, record
# line, both degrees) and sleeps the normal period, or the trigger period
# while the voltage is off 0.75 V. The starts of its lines and its record
# message are the daemon's, given by the benchmark in the environment.
#
#   VOLTAGE_HEAD=... AP_DEGREE_HEAD=... CP_DEGREE_HEAD=... RECORD_MESSAGE=... \
#   shell_loop.sh BOARD_DIR RECORD_FILE NORMAL_PERIOD TRIGGER_PERIOD
board=$1
record=$2
normal=$3
trigger=$4

while :; do
    read -r microvolts <"$board/pmic_microvolts"
    echo "$VOLTAGE_HEAD$microvolts."
    if [ "$microvolts" = 750000 ]; then
        echo "[$(date '+%Y-%m-%d %H:%M:%S')][Info]: $RECORD_MESSAGE" >>"$record"
        read -r ap <"$board/ap_aging_degree"
        echo "$AP_DEGREE_HEAD$ap"
        read -r cp <"$board/cp_aging_degree"
        echo "$CP_DEGREE_HEAD$cp"
        sleep "$normal"
    else
        sleep "$trigger"
    fi
done
